// Thermal readings against the emulated thermal zones of the 4 + 3 + 1 phone: zones 0 to 4 typed
// soc, cluster0, cluster1, cluster2 and battery. The zone cache lives as long as the process, so
// every case runs in a fresh child process and hands back what it saw.
#include "cohprobe.h"
#include "common/child_bytes.h"
#include "common/stdout_capture.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

using cohprobe_test::capture_stdout;
using cohprobe_test::without_line_numbers;

namespace {

constexpr int32_t kUntouched = 777;

std::string zone_node(int zone, const char *node)
{
    return "/sys/devices/virtual/thermal/thermal_zone" + std::to_string(zone) + "/" + node;
}

// Runs body in a forked child (fresh zone cache, fresh topology state) and returns its text.
std::string in_fresh_process(const std::function<std::string()> &body)
{
    cohprobe_test::child_bytes child = cohprobe_test::collect_from_child(body);
    if (!child.failure.empty()) {
        return child.failure;
    }
    if (!cohprobe_test::ended_well(child)) {
        child.data += "[child did not end normally]";
    }
    return child.data;
}

// "result temp | output" of one call, with the source lines of the reports masked.
std::string reading(const std::function<int32_t(int32_t *)> &call)
{
    int32_t temp = kUntouched;
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = call(&temp); });
    return std::to_string(result) + " " + std::to_string(temp) + " | " + without_line_numbers(out);
}

std::string discovered_then(const std::function<std::string()> &body)
{
    return in_fresh_process([&] {
        (void)capture_stdout([] { (void)update_topo_config(); });
        return body();
    });
}

class ThermalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)rig::require_inside_or_die();
        ASSERT_TRUE(rig::load_fixture("phone_4_3_1"));
        ASSERT_TRUE(rig::clear_faults());
    }
    void TearDown() override { (void)rig::clear_faults(); }

    static void set(const std::string &path, const std::string &text) { ASSERT_TRUE(rig::set_node(path, text)); }
};

TEST_F(ThermalTest, first_reading_scans_from_zone_zero_and_later_readings_use_the_cached_zone)
{
    set(zone_node(2, "temp"), "45000\n");
    std::string seen = discovered_then([] {
        std::string first = reading([](int32_t *t) { return get_temp_by_cluster(MID_CLUSTER, t); });
        // Zone 0 now claims the mid cluster's name and the zones before the cached one cannot be
        // read: only a reading that skips the scan still finds zone 2.
        (void)rig::set_node(zone_node(0, "type"), "cluster1\n");
        (void)rig::set_node(zone_node(2, "temp"), "46000\n");
        (void)rig::fault("read-error devices/virtual/thermal/thermal_zone[01]/type");
        std::string second = reading([](int32_t *t) { return get_temp_by_cluster(MID_CLUSTER, t); });
        return first + "\n" + second;
    });
    EXPECT_EQ(seen, "0 45000 | \n0 46000 | ");

    // A process of its own has no cache: it scans, and zone 0 is now the first match.
    ASSERT_TRUE(rig::clear_faults());
    set(zone_node(0, "temp"), "31000\n");
    EXPECT_EQ(discovered_then([] { return reading([](int32_t *t) { return get_temp_by_cluster(MID_CLUSTER, t); }); }),
              "0 31000 | ");
}

TEST_F(ThermalTest, temperatures_are_the_node_numbers_unscaled)
{
    struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {"45000\n", "0 45000 | "}, {"  -12000\n", "0 -12000 | "}, {"52000", "0 52000 | "}, {"hot\n", "0 0 | "}};
    for (const auto &c : cases) {
        set(zone_node(3, "temp"), c.text);
        EXPECT_EQ(
            discovered_then([] { return reading([](int32_t *t) { return get_temp_by_cluster(BIG_CLUSTER, t); }); }),
            c.expected)
            << c.text;
    }
}

TEST_F(ThermalTest, a_cluster_without_a_zone_ends_the_scan_at_the_first_missing_zone_and_stays_uncached)
{
    set(zone_node(3, "type"), "gpu\n");
    set(zone_node(4, "temp"), "39000\n");
    std::string seen = discovered_then([] {
        std::string missing = reading([](int32_t *t) { return get_temp_by_cluster(BIG_CLUSTER, t); });
        // Nothing was cached by the failure: once a zone takes the name, the next reading finds it.
        (void)rig::set_node(zone_node(4, "type"), "cluster2\n");
        std::string found = reading([](int32_t *t) { return get_temp_by_cluster(BIG_CLUSTER, t); });
        return missing + "\n" + found;
    });
    EXPECT_EQ(seen, "-1 777 | [L2Cache][E][is_node_existed][#]invalid file path:" + zone_node(5, "type") +
                        "\n[L2Cache][E][get_temp_by_cluster][#]fetch zone fail\n\n0 39000 | ");
}

TEST_F(ThermalTest, an_empty_or_unreadable_node_fails_the_reading_with_its_step_named)
{
    set(zone_node(1, "temp"), "");
    EXPECT_EQ(
        discovered_then([] { return reading([](int32_t *t) { return get_temp_by_cluster(LITTLE_CLUSTER, t); }); }),
        "-1 777 | [L2Cache][E][get_temp_by_cluster][#]read node fail = 0\n");

    set(zone_node(1, "type"), "");
    EXPECT_EQ(
        discovered_then([] { return reading([](int32_t *t) { return get_temp_by_cluster(LITTLE_CLUSTER, t); }); }),
        "-1 777 | [L2Cache][E][get_cluster_zone_by_typename][#]read node fail = 0\n"
        "[L2Cache][E][get_temp_by_cluster][#]fetch zone fail\n");
}

TEST_F(ThermalTest, a_cached_zone_stays_cached_when_its_temp_node_fails)
{
    set(zone_node(2, "temp"), "41000\n");
    std::string seen = discovered_then([] {
        std::string good = reading([](int32_t *t) { return get_temp_by_cluster(MID_CLUSTER, t); });
        (void)rig::set_node(zone_node(2, "temp"), "");
        std::string empty = reading([](int32_t *t) { return get_temp_by_cluster(MID_CLUSTER, t); });
        (void)rig::set_node(zone_node(0, "type"), "cluster1\n");
        (void)rig::set_node(zone_node(2, "temp"), "42000\n");
        std::string again = reading([](int32_t *t) { return get_temp_by_cluster(MID_CLUSTER, t); });
        return good + "\n" + empty + "\n" + again;
    });
    EXPECT_EQ(seen, "0 41000 | \n-1 777 | [L2Cache][E][get_temp_by_cluster][#]read node fail = 0\n\n0 42000 | ");
}

TEST_F(ThermalTest, group_selectors_and_absent_clusters_have_no_zone)
{
    EXPECT_EQ(discovered_then([] { return reading([](int32_t *t) { return get_temp_by_cluster(ALL_CLUSTER, t); }); }),
              "-1 777 | [L2Cache][E][get_index_by_cluster][#]invalid cluster 3\n"
              "[L2Cache][E][get_temp_by_cluster][#]fetch zone fail\n");
    // On the 4 + 4 board the mid cluster does not exist: no message of the lookup, then the fetch.
    ASSERT_TRUE(rig::load_fixture("board_4_4"));
    EXPECT_EQ(discovered_then([] { return reading([](int32_t *t) { return get_temp_by_cluster(MID_CLUSTER, t); }); }),
              "-1 777 | [L2Cache][E][get_temp_by_cluster][#]fetch zone fail\n");
}

TEST_F(ThermalTest, a_core_reads_the_zone_of_its_cluster)
{
    set(zone_node(1, "temp"), "30000\n");
    set(zone_node(2, "temp"), "40000\n");
    set(zone_node(3, "temp"), "50000\n");
    struct {
        uint32_t core;
        const char *expected;
    } cases[] = {{0, "0 30000 | "}, {3, "0 30000 | "},
                 {4, "0 40000 | "}, {6, "0 40000 | "},
                 {7, "0 50000 | "}, {8, "-1 777 | [L2Cache][E][get_index_by_coreid][#]index not found\n"}};
    for (const auto &c : cases) {
        uint32_t core = c.core;
        EXPECT_EQ(
            discovered_then([core] { return reading([core](int32_t *t) { return get_temp_by_coreid(core, t); }); }),
            c.expected)
            << "core " << c.core;
    }
}

TEST_F(ThermalTest, the_highest_temperature_counts_only_readings_above_the_no_reading_marker)
{
    struct {
        const char *little, *mid, *big;
        const char *expected;
    } cases[] = {
        {"45000\n", "52000\n", "48000\n", "0 52000 | "},
        {"", "-12000\n", "", "-1 777 | "},
        {"", "-9999\n", "", "0 -9999 | "},
        {"-10000\n", "-10000\n", "-10000\n", "-1 777 | "},
        {"", "", "", "-1 777 | "},
    };
    for (const auto &c : cases) {
        set(zone_node(1, "temp"), c.little);
        set(zone_node(2, "temp"), c.mid);
        set(zone_node(3, "temp"), c.big);
        // Only the verdict and the value: failing clusters bring their own read reports.
        std::string seen = in_fresh_process([] {
            int32_t temp = kUntouched;
            int32_t result = 0;
            (void)capture_stdout([&] { result = get_highest_temp(&temp); });
            return std::to_string(result) + " " + std::to_string(temp) + " | ";
        });
        EXPECT_EQ(seen, c.expected) << c.little << "/" << c.mid << "/" << c.big;
    }
}

// ---- the highest reading discovers the board first -------------------------------------------------

TEST_F(ThermalTest, the_highest_temperature_discovers_the_topology_before_it_reads)
{
    // The 4 + 4 board has a little and a big cluster: once discovered, the big cluster is the
    // second present one and reads zone "cluster1". The built-in 4 + 3 + 1 record would call it
    // "cluster2" instead, which a hotter zone answers here.
    ASSERT_TRUE(rig::load_fixture("board_4_4"));
    set(zone_node(1, "temp"), "49600\n");
    set(zone_node(2, "type"), "cluster2\n");
    set(zone_node(2, "temp"), "60000\n");
    std::string seen = in_fresh_process([] {
        std::string before = std::to_string(g_cpu_topo_config.has_cluster[1]);
        int32_t temp = kUntouched;
        int32_t result = 0;
        (void)capture_stdout([&] { result = get_highest_temp(&temp); });
        std::string after = std::to_string(g_cpu_topo_config.has_cluster[1]);
        return "mid " + before + "->" + after + " | " + std::to_string(result) + " " + std::to_string(temp);
    });
    EXPECT_EQ(seen, "mid 1->0 | 0 49600");
}

TEST_F(ThermalTest, every_reading_refuses_a_null_target_with_its_own_tag)
{
    std::string seen = in_fresh_process([] {
        std::string text;
        int32_t result = 0;
        text += without_line_numbers(capture_stdout([&] { result = get_temp_by_cluster(BIG_CLUSTER, nullptr); }));
        text += std::to_string(result) + "\n";
        text += without_line_numbers(capture_stdout([&] { result = get_temp_by_coreid(7, nullptr); }));
        text += std::to_string(result) + "\n";
        text += without_line_numbers(capture_stdout([&] { result = get_highest_temp(nullptr); }));
        text += std::to_string(result) + "\n";
        return text;
    });
    EXPECT_EQ(seen, "[L2Cache][E][get_temp_by_cluster][#]invalid param\n-1\n"
                    "[L2Cache][E][get_temp_by_coreid][#]invalid param\n-1\n"
                    "[L2Cache][E][get_highest_temp][#]invalid param\n-1\n");
}

TEST_F(ThermalTest, reports_reach_the_platform_log_under_the_thermal_unit)
{
    set(zone_node(1, "temp"), "");
    ASSERT_TRUE(rig::log_clear());
    (void)discovered_then([] { return reading([](int32_t *t) { return get_temp_by_cluster(LITTLE_CLUSTER, t); }); });
    bool found = false;
    for (const auto &record : rig::log_records()) {
        if (record.message.find("read node fail = 0") != std::string::npos) {
            found = true;
            EXPECT_EQ(record.message.rfind("[thermal:get_temp_by_cluster:", 0), 0u) << record.message;
        }
    }
    EXPECT_TRUE(found);
}

} // namespace

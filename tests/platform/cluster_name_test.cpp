// Cluster names: the selector's own name, and the thermal type name numbered over present clusters.
#include "topology_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

using cohprobe_test::capture_stdout;
using cohprobe_test::without_line_numbers;
using topology_test::expect_fails_with;
using topology_test::kBuiltIn;
using topology_test::kUntouched;
using topology_test::RecordGuard;
using topology_test::with_clusters;

namespace {

// Checks how cluster selectors turn into text: a fixed name for any selector value, and a type
// name such as "cluster1" whose number depends on the clusters present in g_cpu_topo_config. The
// type name tests share that global record; one assigns it case by case, and the others use the
// record they start with. Outputs are preset to recognisable values, so a failed call that still
// writes to them is noticed. Printed text is captured and compared with source line numbers
// masked, and the last test follows one report from stdout into the platform log.
TEST(ClusterNameTest, get_cluster_name_names_every_selector_and_null_above_max_cluster)
{
    struct {
        uint32_t cluster;
        const char *name;
    } cases[] = {
        {LITTLE_CLUSTER, "LITTLE_CLUSTER"},
        {MID_AND_BIG_CLUSTER, "MID_AND_BIG_CLUSTER"},
        {BIG_CLUSTER, "BIG_CLUSTER"},
        {ALL_CLUSTER, "ALL_CLUSTER"},
        {MID_CLUSTER, "MID_CLUSTER"},
        {MAX_CLUSTER, "MAX_CLUSTER"},
        {6, "NULL"},
        {0xFFFFFFFFu, "NULL"},
    };
    for (const auto &c : cases) {
        const char *name = nullptr;
        EXPECT_EQ(capture_stdout([&] { name = get_cluster_name(c.cluster); }), "");
        // An unknown selector yields the text "NULL", not a null pointer, so the result can be
        // printed without a check.
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name) << c.cluster;
    }
}

class ClusterTypeNameTest : public ::testing::Test {
protected:
    // The length test below never assigns the record yet expects ordinal 2 for the big cluster, so
    // it must start with little, mid and big all present.
    RecordGuard guard_;
};

// Expected type name per selector for one set of present clusters; null where the call fails.
struct type_name_case {
    const char *topology;
    // Each cluster slot holds present flag, first CPU and CPU count: {1, 4, 4} is a present
    // cluster on CPUs 4 to 7.
    cpu_topo_config record;
    const char *little;
    const char *mid;
    const char *big;
};

// The ordinal counts present clusters ahead of the selected one, so it is not a fixed slot index.
// With little and big only, the absent mid is skipped and big becomes "cluster1" instead of
// "cluster2".
TEST_F(ClusterTypeNameTest, present_clusters_are_numbered_from_0_in_little_mid_big_order)
{
    const type_name_case cases[] = {
        {"little, mid, big", kBuiltIn, "cluster0", "cluster1", "cluster2"},
        {"little, big", with_clusters({1, 0, 4}, {0, 0, 0}, {1, 4, 4}), "cluster0", nullptr, "cluster1"},
        {"mid, big", with_clusters({0, 0, 0}, {1, 0, 4}, {1, 4, 4}), nullptr, "cluster0", "cluster1"},
        {"little only", with_clusters({1, 0, 8}, {0, 0, 0}, {0, 0, 0}), "cluster0", nullptr, nullptr},
        {"big only", with_clusters({0, 0, 0}, {0, 0, 0}, {1, 0, 8}), nullptr, nullptr, "cluster0"},
    };
    for (const type_name_case &c : cases) {
        g_cpu_topo_config = c.record;
        const struct {
            uint32_t cluster;
            const char *name;
        } selectors[] = {{LITTLE_CLUSTER, c.little}, {MID_CLUSTER, c.mid}, {BIG_CLUSTER, c.big}};
        for (const auto &s : selectors) {
            uint32_t ordinal = kUntouched;
            char name[64] = "untouched";
            // Starts at -2, which is neither success (0) nor failure (-1), so a result that was
            // never assigned cannot pass.
            int32_t result = -2;
            // An absent cluster fails without a message.
            EXPECT_EQ(capture_stdout([&] { result = get_cluster_type_name(s.cluster, &ordinal, name, sizeof(name)); }),
                      "")
                << c.topology << " / " << get_cluster_name(s.cluster);
            if (s.name == nullptr) {
                EXPECT_EQ(result, -1) << c.topology << " / " << get_cluster_name(s.cluster);
                EXPECT_EQ(ordinal, kUntouched);
                EXPECT_STREQ(name, "untouched");
            } else {
                EXPECT_EQ(result, 0) << c.topology << " / " << get_cluster_name(s.cluster);
                EXPECT_STREQ(name, s.name) << c.topology << " / " << get_cluster_name(s.cluster);
                // Reads the digit after the seven letters of "cluster": "cluster1" gives '1' - '0'
                // = 1. One digit is enough for three clusters.
                EXPECT_EQ(ordinal, static_cast<uint32_t>(s.name[strlen("cluster")] - '0'));
            }
        }
    }
    // The record still holds the last case, big only, as assigned in the loop.
    EXPECT_EQ(g_cpu_topo_config, with_clusters({0, 0, 0}, {0, 0, 0}, {1, 0, 8})) << "the record is only read";
}

TEST_F(ClusterTypeNameTest, group_selectors_fail_with_the_invalid_cluster_report_of_the_index_lookup)
{
    for (uint32_t cluster : {static_cast<uint32_t>(ALL_CLUSTER), static_cast<uint32_t>(MID_AND_BIG_CLUSTER),
                             static_cast<uint32_t>(MAX_CLUSTER)}) {
        uint32_t ordinal = kUntouched;
        char name[64] = "untouched";
        // The tag in the expected text is get_index_by_cluster, so the lookup makes the only
        // report and its caller adds none.
        expect_fails_with([&] { return get_cluster_type_name(cluster, &ordinal, name, sizeof(name)); },
                          "[L2Cache][E][get_index_by_cluster][#]invalid cluster " + std::to_string(cluster) + "\n");
        EXPECT_EQ(ordinal, kUntouched);
        EXPECT_STREQ(name, "untouched");
    }
}

TEST_F(ClusterTypeNameTest, null_ordinal_is_reported_before_null_name)
{
    uint32_t ordinal = kUntouched;
    char name[64] = "untouched";
    struct {
        uint32_t *ordinal;
        char *name;
        const char *expected;
    } cases[] = {
        {nullptr, nullptr, "[L2Cache][E][get_cluster_type_name][#]cluster_index is NULL!\n"},
        {nullptr, name, "[L2Cache][E][get_cluster_type_name][#]cluster_index is NULL!\n"},
        {&ordinal, nullptr, "[L2Cache][E][get_cluster_type_name][#]type_name is NULL!\n"},
    };
    // The row with a valid ordinal and a null name also shows, through the check after the loop,
    // that both pointers are tested before the ordinal is stored.
    for (const auto &c : cases) {
        expect_fails_with([&] { return get_cluster_type_name(BIG_CLUSTER, c.ordinal, c.name, 64); }, c.expected);
    }
    EXPECT_EQ(ordinal, kUntouched);
    EXPECT_STREQ(name, "untouched");
}

TEST_F(ClusterTypeNameTest, name_that_does_not_fit_fails_with_the_ordinal_already_stored)
{
    // "cluster2" needs 9 bytes with its terminator.
    struct {
        size_t len;
        int32_t result;
        const char *reported;
    } cases[] = {
        {9, 0, ""},
        {8, -1, "[L2Cache][E][get_cluster_type_name][#]snprintf err = -1\n"},
        {2, -1, "[L2Cache][E][get_cluster_type_name][#]snprintf err = -1\n"},
        {0, -1, "[L2Cache][E][get_cluster_type_name][#]snprintf err = -1\n"},
    };
    for (const auto &c : cases) {
        uint32_t ordinal = kUntouched;
        char name[16];
        // Filled without a terminator and larger than the longest len, so a write past the
        // capacity replaces an 'x'. With len 9, bytes 9 to 15 are the watch area; with len 0, all
        // 16 are.
        memset(name, 'x', sizeof(name));
        int32_t result = -2;
        EXPECT_EQ(without_line_numbers(
                      capture_stdout([&] { result = get_cluster_type_name(BIG_CLUSTER, &ordinal, name, c.len); })),
                  c.reported)
            << c.len;
        EXPECT_EQ(result, c.result) << c.len;
        // Holds for the failing rows too, so a caller must judge success by the result and not by
        // a changed ordinal.
        EXPECT_EQ(ordinal, 2u) << c.len;
        // The capacity binds: nothing is written at or past len.
        for (size_t at = c.len; at < sizeof(name); ++at) {
            EXPECT_EQ(name[at], 'x') << c.len << " at " << at;
        }
        // Compared as a string only on success; with len 0 the buffer has no terminator to stop
        // at.
        if (c.result == 0) {
            EXPECT_STREQ(name, "cluster2");
        }
    }
}

TEST_F(ClusterTypeNameTest, its_reports_carry_the_platform_morvane_unit_in_the_platform_log)
{
    (void)rig::require_inside_or_die();
    // Empties the log first, since the test expects exactly one record afterwards.
    ASSERT_TRUE(rig::log_clear()) << rig::last_error();
    uint32_t ordinal = 0;
    // Four bytes cannot hold "cluster0" and its terminator, which forces the report this test
    // follows.
    char name[4];
    std::string out =
        capture_stdout([&] { (void)get_cluster_type_name(LITTLE_CLUSTER, &ordinal, name, sizeof(name)); });
    ASSERT_EQ(without_line_numbers(out), "[L2Cache][E][get_cluster_type_name][#]snprintf err = -1\n");
    // Cuts the real source line number out of the unmasked stdout text, up to the next ']'. The
    // log prefix must carry the same number, so the test keeps working when the reporting line
    // moves.
    std::string line = out.substr(strlen("[L2Cache][E][get_cluster_type_name]["));
    line = line.substr(0, line.find(']'));

    auto records = rig::log_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pid, getpid());
    EXPECT_EQ(records[0].fields.at("tag"), "L2Cache");
    EXPECT_EQ(records[0].fields.at("format"),
              "[%{public}s:%{public}s:%{public}d] [L2Cache][E][%s][%d]snprintf err = %d\n\n");
    // The captured text already ends in a newline and the record adds another, matching the two at
    // the end of the format.
    EXPECT_EQ(records[0].message, "[platform_morvane:get_cluster_type_name:" + line + "] " + out + "\n");
}

} // namespace

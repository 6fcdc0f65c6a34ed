// What the cpufreq and devfreq backends do alike, as one table over a backend row: the same
// behaviour through other nodes, other functions and other report tags, on the emulated
// 4 + 3 + 1 board, the DVFS run's included. What only one backend does stays in cpufreq_test.cpp,
// dvfs_process_test.cpp or devfreq_test.cpp.
#include "common/dvfs_test_support.h"
#include "common/monotonic_clock.h"
#include "refused_opendir.h"

#include <sys/time.h>
#include <time.h>

using cohprobe_test::capture_stdout;
using cohprobe_test::monotonic_ns;
using cohprobe_test::without_line_numbers;
using namespace dvfs_test;

namespace {

// One backend: its exported functions, the tags and unit its reports carry, and the values the
// cases give it.
struct BackendRow {
    const char *name;
    Backend backend;
    const ClusterList *lists; // the lists RigTest gives the board, per cluster index
    int32_t (*unlock)(int, const char *, const char *);
    int32_t (*lock_highest)();
    int32_t (*restore)();
    int32_t (*do_dvfs)(int, int, int);
    const char *unlock_tag;
    const char *do_dvfs_tag;
    const char *unit;
    const char *unlock_min; // the window of the unlock case
    const char *unlock_max;
    int missing_device;                  // a device number without a node directory
    const char *mid_directory;           // the directory the mid cluster is driven through
    std::vector<const char *> untouched; // path parts a lock of the highest frequencies must not reach
    int dvfs_index;                      // the cluster of the do_dvfs case, and its two frequencies
    uint32_t dvfs_first;
    uint32_t dvfs_second;
    const char *mid_min_rule;      // the mid cluster's minimum node, as a fault rule names it
    const char *mid_min_path;      // and as the library's lines name it
    int32_t (*process)(int, int);  // the DVFS run
    bool switches_idle;            // whether the run forbids the idle states for its passes
    const char *traverse_tag;      // of the invalid-selector line
    const char *get_available_tag; // of the lines of a board without the backend's lists
    const char *get_all_tag;
    const char *little_available; // the little cluster's list, as the library's lines name it
};

const BackendRow kCpufreq = {
    .name = "cpufreq",
    .backend = Backend::cpufreq,
    .lists = kCpufreqLists,
    .unlock = unlock_freq_cpu,
    .lock_highest = lock_highest_freq,
    .restore = restore_freq,
    .do_dvfs = do_dvfs,
    .unlock_tag = "unlock_freq_cpu",
    .do_dvfs_tag = "do_dvfs",
    .unit = "cpu_dvfs",
    .unlock_min = "710400",
    .unlock_max = "2419200",
    .missing_device = 12,
    .mid_directory = "/sys/devices/system/cpu/cpu4/cpufreq",
    .untouched = {},
    .dvfs_index = 1,
    .dvfs_first = 710400,
    .dvfs_second = 2419200,
    .mid_min_rule = "devices/system/cpu/cpufreq/policy4/scaling_min_freq",
    .mid_min_path = "/sys/devices/system/cpu/cpu4/cpufreq/scaling_min_freq",
    .process = dvfs_process_ap,
    .switches_idle = true,
    .traverse_tag = "traverse_freq",
    .get_available_tag = "get_available_freq",
    .get_all_tag = "get_all_freq",
    .little_available = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies",
};

// Devices are numbered by their cluster's first core: 0, 4 and 7, never 1 or 2.
const BackendRow kDevfreq = {
    .name = "devfreq",
    .backend = Backend::devfreq,
    .lists = kDevfreqLists,
    .unlock = kel_unlock_freq_cpu,
    .lock_highest = kel_lock_highest_freq,
    .restore = kel_restore_freq,
    .do_dvfs = kel_do_dvfs,
    .unlock_tag = "kel_unlock_freq_cpu",
    .do_dvfs_tag = "kel_do_dvfs",
    .unit = "kel_cpu_dvfs",
    .unlock_min = "633000",
    .unlock_max = "2112000",
    .missing_device = 1,
    .mid_directory = "/sys/class/devfreq/cluster4_devfreq",
    .untouched = {"cluster1_devfreq", "cluster2_devfreq"},
    .dvfs_index = 2,
    .dvfs_first = 700000,
    .dvfs_second = 2600000,
    .mid_min_rule = "class/devfreq/cluster4_devfreq/min_freq",
    .mid_min_path = "/sys/class/devfreq/cluster4_devfreq/min_freq",
    .process = kel_dvfs_process_ap,
    .switches_idle = false,
    .traverse_tag = "kel_traverse_freq",
    .get_available_tag = "kel_get_available_freq",
    .get_all_tag = "kel_get_all_freq",
    .little_available = "/sys/class/devfreq/cluster0_devfreq/available_frequencies",
};

void PrintTo(const BackendRow &row, std::ostream *out)
{
    *out << row.name;
}

std::string row_name(const ::testing::TestParamInfo<BackendRow> &info)
{
    return info.param.name;
}

class FreqBackendTest : public RigTest, public ::testing::WithParamInterface<BackendRow> {};

INSTANTIATE_TEST_SUITE_P(Backends, FreqBackendTest, ::testing::Values(kCpufreq, kDevfreq), row_name);

// ---- unlocking one cluster ------------------------------------------------------------------------

TEST_P(FreqBackendTest, unlock_writes_max_min_max_on_the_clusters_own_node)
{
    const BackendRow &row = GetParam();
    for (int device : {0, 4, 7}) {
        ASSERT_TRUE(rig::journal_clear());
        int32_t result = -1;
        EXPECT_EQ(capture_stdout([&] { result = row.unlock(device, row.unlock_min, row.unlock_max); }), "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(journal_writes(), window(row.backend, device, std::stoul(row.unlock_min), std::stoul(row.unlock_max)))
            << "device " << device;
    }
}

TEST_P(FreqBackendTest, unlock_without_the_clusters_node_directory_writes_nothing)
{
    const BackendRow &row = GetParam();
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = row.unlock(row.missing_device, "1", "2"); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), std::string("[L2Cache][E][") + row.unlock_tag + "][#]opendir fail\n");
    EXPECT_TRUE(rig::journal().empty());
}

TEST_P(FreqBackendTest, host_calls_whose_writes_are_refused_fail_with_a_line_carrying_errno)
{
    const BackendRow &row = GetParam();
    const ClusterList &mid = row.lists[1];
    ASSERT_TRUE(rig::fault(std::string("write-error ") + row.mid_min_rule + " EBUSY"));
    auto refused = [&](uint32_t freq) {
        return std::string("[L2Cache][E][") + row.unlock_tag + "][#]write of " + std::to_string(freq) + " to " +
               row.mid_min_path + " refused, errno 16\n";
    };
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = row.unlock(4, row.unlock_min, row.unlock_max); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), refused(std::stoul(row.unlock_min)));

    // Both locks are made and settled all the same.
    result = 0;
    out = capture_stdout([&] { result = row.do_dvfs(1, static_cast<int>(mid.first), static_cast<int>(mid.last)); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), refused(mid.first) + refused(mid.last));

    // The lock stops at the refused cluster; the restore goes on past it.
    ASSERT_TRUE(rig::journal_clear());
    result = 0;
    out = capture_stdout([&] { result = row.lock_highest(); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), refused(mid.last));
    std::vector<Write> expected = lock(row.backend, 0, row.lists[0].last);
    append(expected, lock(row.backend, 4, mid.last));
    EXPECT_EQ(journal_writes(), expected) << "the big cluster is left as it is";

    ASSERT_TRUE(rig::journal_clear());
    result = 0;
    out = capture_stdout([&] { result = row.restore(); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), refused(mid.first));
    expected.clear();
    for (int index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        append(expected, window(row.backend, row.lists[index].device, row.lists[index].first, row.lists[index].last));
    }
    EXPECT_EQ(journal_writes(), expected);
}

// ---- locking the highest frequencies --------------------------------------------------------------

TEST_P(FreqBackendTest, lock_highest_locks_every_present_cluster_at_its_last_listed_frequency)
{
    const BackendRow &row = GetParam();
    int32_t result = -1;
    EXPECT_EQ(capture_stdout([&] { result = row.lock_highest(); }), "");
    EXPECT_EQ(result, 0);
    std::vector<Write> expected;
    for (int index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        append(expected, lock(row.backend, row.lists[index].device, row.lists[index].last));
    }
    auto writes = journal_writes();
    EXPECT_EQ(writes, expected);
    for (const auto &write : writes) {
        for (const char *part : row.untouched) {
            EXPECT_EQ(write.path.find(part), std::string::npos) << write.path;
        }
    }
}

TEST_P(FreqBackendTest, lock_highest_stops_at_the_first_cluster_whose_unlock_fails)
{
    const BackendRow &row = GetParam();
    // The mid cluster's list is read, then its directory fails the check before its lock.
    refused_opendir::refuse(row.mid_directory);
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = row.lock_highest(); });
    refused_opendir::refuse(nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), std::string("[L2Cache][E][") + row.unlock_tag + "][#]opendir fail\n");
    EXPECT_EQ(journal_writes(), lock(row.backend, 0, row.lists[0].last)) << "the big cluster is left as it is";
}

// ---- restoring the full ranges --------------------------------------------------------------------

struct RestoreCase {
    const char *name;
    const BackendRow *row;
    int flag;
    std::vector<int> restored; // cluster indices, in order
};

void PrintTo(const RestoreCase &c, std::ostream *out)
{
    *out << c.name;
}

class RestoreTest : public RigTest, public ::testing::WithParamInterface<RestoreCase> {};

// While the flag is 4 the big cluster is held: cpufreq leaves the mid cluster as it is, devfreq
// restores no device at all.
TEST_P(RestoreTest, restore_gives_each_cluster_its_first_to_last_listed_range)
{
    const RestoreCase &c = GetParam();
    set_dvfs_flag(c.flag);
    int32_t result = -1;
    EXPECT_EQ(capture_stdout([&] { result = c.row->restore(); }), "");
    EXPECT_EQ(result, 0);
    std::vector<Write> expected;
    for (int index : c.restored) {
        const ClusterList &list = c.row->lists[index];
        append(expected, window(c.row->backend, list.device, list.first, list.last));
    }
    EXPECT_EQ(journal_writes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreTest,
                         ::testing::Values(RestoreCase{"cpufreq_flag_0", &kCpufreq, 0, {0, 1, 2}},
                                           RestoreCase{"cpufreq_flag_10", &kCpufreq, 10, {0, 1, 2}},
                                           RestoreCase{"cpufreq_flag_4_leaves_the_mid_cluster", &kCpufreq, 4, {0, 2}},
                                           RestoreCase{"devfreq_flag_0", &kDevfreq, 0, {0, 1, 2}},
                                           RestoreCase{"devfreq_flag_4_restores_nothing", &kDevfreq, 4, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- one DVFS step --------------------------------------------------------------------------------

TEST_P(FreqBackendTest, do_dvfs_locks_the_first_core_twice_with_a_settle_time_after_each_lock)
{
    const BackendRow &row = GetParam();
    int device = row.lists[row.dvfs_index].device;
    int64_t start = monotonic_ns();
    EXPECT_EQ(capture_stdout([&] {
                  row.do_dvfs(row.dvfs_index, static_cast<int>(row.dvfs_first), static_cast<int>(row.dvfs_second));
              }),
              "");
    int64_t elapsed = monotonic_ns() - start;
    std::vector<Write> expected = lock(row.backend, device, row.dvfs_first);
    append(expected, lock(row.backend, device, row.dvfs_second));
    auto journal = rig::journal();
    EXPECT_EQ(writes_of(journal), expected);
    expect_locks_settled(journal);
    EXPECT_GE(elapsed, 2 * kSettleNs) << "the second lock settles too";
}

TEST_P(FreqBackendTest, do_dvfs_with_a_cluster_index_outside_0_to_2_writes_nothing)
{
    const BackendRow &row = GetParam();
    for (int index : {-1, 3, 100}) {
        std::string out = capture_stdout([&] { row.do_dvfs(index, 300000, 1804800); });
        EXPECT_EQ(without_line_numbers(out), std::string("[L2Cache][E][") + row.do_dvfs_tag +
                                                 "][#]invalid cluster index " + std::to_string(index) + "\n");
    }
    EXPECT_TRUE(rig::journal().empty());
}

TEST_P(FreqBackendTest, reports_of_the_backend_name_its_own_unit)
{
    const BackendRow &row = GetParam();
    (void)capture_stdout([&] { row.do_dvfs(3, 1, 1); });
    auto records = rig::log_records();
    ASSERT_EQ(records.size(), 1u);
    std::string prefix = std::string("[") + row.unit + ":" + row.do_dvfs_tag + ":";
    EXPECT_EQ(records[0].message.rfind(prefix, 0), 0u) << records[0].message;
}

// ---- the DVFS run -------------------------------------------------------------------------------
//
// Checks over a backend row whose cases keep the names they had in each backend's own program.

class DvfsProcessTest : public RigTest {};
class DevfreqTest : public RigTest {};

// The writes of the run's start and end around its passes: the idle states, where the backend
// switches them, then every cluster's first to last listed range.
std::vector<Write> run_start(const BackendRow &row)
{
    return row.switches_idle ? idle_writes(g_cpu_topo_config, "1") : std::vector<Write>{};
}

std::vector<Write> run_end(const BackendRow &row)
{
    std::vector<Write> writes = row.switches_idle ? idle_writes(g_cpu_topo_config, "0") : std::vector<Write>{};
    for (int index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        const ClusterList &list = row.lists[index];
        append(writes, window(row.backend, list.device, list.first, list.last));
    }
    return writes;
}

// Lowest, highest, highest, lowest on the cluster's device.
std::vector<Write> cluster_sweep(const BackendRow &row, const ClusterList &list)
{
    std::vector<Write> writes;
    for (uint32_t freq : {list.first, list.last, list.last, list.first}) {
        append(writes, lock(row.backend, list.device, freq));
    }
    return writes;
}

void expect_a_run_longer_than_one_pass_repeats_whole_passes(const BackendRow &row)
{
    // A pass over the little cluster is 4 locks of 200 ms, 0.8 s and more on a slow machine: two
    // seconds take two passes or more. The journal's stamps are CLOCK_MONOTONIC too; the start
    // stamp is taken after the call, and after the idle states where the run switches them.
    constexpr int kSeconds = 2;
    struct timespec called = {};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &called), 0);
    int32_t result = -1;
    EXPECT_EQ(capture_stdout([&] { result = row.process(LITTLE_CLUSTER, kSeconds); }), "");
    EXPECT_EQ(result, 0);

    const std::vector<Write> start = run_start(row);
    const std::vector<Write> pass = cluster_sweep(row, row.lists[0]);
    const std::vector<Write> end = run_end(row);
    int64_t called_ns = static_cast<int64_t>(called.tv_sec) * 1'000'000'000LL + called.tv_nsec;
    auto journal = rig::journal();
    size_t passes =
        expect_whole_passes_until_the_time(journal, start.size(), pass.size(), end.size(), kSeconds, called_ns);
    ASSERT_GE(passes, 1u);

    std::vector<Write> expected = start;
    for (size_t i = 0; i < passes; ++i) {
        append(expected, pass);
    }
    append(expected, end);
    EXPECT_EQ(writes_of(journal), expected) << "whole passes, then the end";
    expect_locks_settled({journal.begin() + static_cast<std::ptrdiff_t>(start.size()),
                          journal.begin() + static_cast<std::ptrdiff_t>(start.size() + passes * pass.size())});
}

void expect_an_invalid_selector_changes_nothing(const BackendRow &row)
{
    for (int selector : {5, -1, 100}) {
        int32_t result = 0;
        std::string out = capture_stdout([&] { result = row.process(selector, 0); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(without_line_numbers(out), std::string("[L2Cache][E][") + row.traverse_tag + "][#]Invalid cluster " +
                                                 std::to_string(selector) + "\n");
    }
    EXPECT_TRUE(rig::journal().empty()) << "not even the idle states";
}

void expect_a_run_without_lists_to_sleep_its_time_and_succeed(const BackendRow &row)
{
    ASSERT_TRUE(rig::load_fixture("board_no_cpufreq"));
    ASSERT_TRUE(rig::journal_clear());
    struct timeval start = {};
    (void)gettimeofday(&start, nullptr);
    int32_t result = -1;
    std::string out = capture_stdout([&] { result = row.process(ALL_CLUSTER, 1); });
    EXPECT_EQ(result, 0);
    EXPECT_GE(get_passed_usec(&start), 1'000'000);
    EXPECT_EQ(without_line_numbers(out), std::string("[L2Cache][E][read_node][#]invalid file path:") +
                                             row.little_available + "\n[L2Cache][E][" + row.get_available_tag +
                                             "][#]read available freq fail -1\n[L2Cache][E][" + row.get_all_tag +
                                             "][#]cpufreq is not enabled. Exit dvfs process!\n");
    EXPECT_TRUE(rig::journal().empty()) << "neither idle states nor frequencies are touched";
}

TEST_F(DvfsProcessTest, a_run_longer_than_one_pass_repeats_whole_passes_until_its_time_has_passed)
{
    expect_a_run_longer_than_one_pass_repeats_whole_passes(kCpufreq);
}

TEST_F(DevfreqTest, kel_dvfs_process_ap_longer_than_one_pass_repeats_whole_passes_until_its_time_has_passed)
{
    expect_a_run_longer_than_one_pass_repeats_whole_passes(kDevfreq);
}

TEST_F(DvfsProcessTest, invalid_selector_changes_nothing_not_even_the_idle_states)
{
    expect_an_invalid_selector_changes_nothing(kCpufreq);
}

TEST_F(DevfreqTest, kel_dvfs_process_ap_invalid_selector_changes_nothing)
{
    expect_an_invalid_selector_changes_nothing(kDevfreq);
}

TEST_F(DvfsProcessTest, without_cpufreq_the_run_sleeps_its_time_and_succeeds)
{
    expect_a_run_without_lists_to_sleep_its_time_and_succeed(kCpufreq);
}

TEST_F(DevfreqTest, without_devfreq_devices_the_run_sleeps_its_time_and_succeeds)
{
    expect_a_run_without_lists_to_sleep_its_time_and_succeed(kDevfreq);
}

} // namespace

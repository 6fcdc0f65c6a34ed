// The devfreq twins on the emulated 4 + 3 + 1 board, whose clusters also carry devfreq devices
// named after their first cores, and on its twin board whose devices count in Hz.
#include "common/dvfs_test_support.h"
#include "dvfs/freq_backend.h"
#include "refused_opendir.h"

using cohprobe_test::capture_stdout;
using cohprobe_test::without_line_numbers;
using namespace dvfs_test;

namespace {

class DevfreqTest : public RigTest {};

// Expected writes of one pass over a device: a lock at the lowest frequency, two at the highest,
// one at the lowest. A lock makes three writes, so a pass is twelve. On the little device the pass
// opens at 533000.
std::vector<Write> devfreq_sweep(const ClusterList &list)
{
    std::vector<Write> writes;
    for (uint32_t freq : {list.first, list.last, list.last, list.first}) {
        append(writes, lock(Backend::devfreq, list.device, freq));
    }
    return writes;
}

// A run ends by giving the range back to all the listed devices, not just the swept one, so even a
// little-only run is expected to write these windows. The order of the list is part of what the
// tests compare.
std::vector<Write> devfreq_restore_all()
{
    std::vector<Write> writes;
    for (const auto &list : kDevfreqLists) {
        append(writes, window(Backend::devfreq, list.device, list.first, list.last));
    }
    return writes;
}

// Covers three outcomes of the getter: a readable value is stored silently, while an empty node
// and a null destination each log one line and return -1.
TEST_F(DevfreqTest, kel_get_current_cpufreq_reads_the_devices_cur_freq)
{
    ASSERT_TRUE(rig::set_node(devfreq_node(7, "cur_freq"), "2600000\n"));
    int32_t freq = 0;
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(kel_get_current_cpufreq(7, &freq), 0); }), "");
    EXPECT_EQ(freq, 2600000);

    ASSERT_TRUE(rig::set_node(devfreq_node(7, "cur_freq"), ""));
    int32_t result = 0;
    EXPECT_EQ(without_line_numbers(capture_stdout([&] { result = kel_get_current_cpufreq(7, &freq); })),
              "[L2Cache][E][kel_get_current_cpufreq][#]read freq fail = 0\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(capture_stdout([&] { result = kel_get_current_cpufreq(7, nullptr); })),
              "[L2Cache][E][kel_get_current_cpufreq][#]invalid param\n");
    EXPECT_EQ(result, -1);
}

// The flag that makes a run hold the big cluster and spare the mid one has no effect here: three
// devices at three writes a lock give the nine journal entries.
TEST_F(DevfreqTest, kel_lock_highest_freq_ignores_the_flag)
{
    set_dvfs_flag(4);
    EXPECT_EQ(kel_lock_highest_freq(), 0);
    EXPECT_EQ(journal_writes().size(), 9u);
}

TEST_F(DevfreqTest, table_read_failure_names_the_devfreq_steps)
{
    // One device without a frequency is that cluster's refused list; none with one is a platform
    // without devfreq, told by the summary line.
    ASSERT_TRUE(rig::set_node(devfreq_node(4, "available_frequencies"), "\n"));
    cohprobe::freq_table_t table = {};
    cohprobe::freq_count_t count = {};
    int32_t result = -1;
    std::string out = capture_stdout([&] { result = cohprobe::get_all_freq(cohprobe::devfreq_backend, table, count); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count[0], 3);
    EXPECT_EQ(count[1], cohprobe::kInvalidListCount);
    EXPECT_EQ(count[2], 2);
    EXPECT_EQ(table[0][2], 1690000u);
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][kel_get_available_freq][#]node "
                                         "/sys/class/devfreq/cluster4_devfreq/available_frequencies lists no "
                                         "frequency: list refused, cluster left alone\n");

    for (int device : {0, 7}) {
        ASSERT_TRUE(rig::set_node(devfreq_node(device, "available_frequencies"), "\n"));
    }
    out = capture_stdout([&] { result = cohprobe::get_all_freq(cohprobe::devfreq_backend, table, count); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out),
              "[L2Cache][E][kel_get_available_freq][#]get available_freq error\n"
              "[L2Cache][E][kel_get_all_freq][#]cpufreq is not enabled. Exit dvfs process!\n");
}

// Counts of 3, 0, 3 put the bad one in the middle: the first cluster is written, the 0 ends the
// restore with -1, and the third cluster, though its count is valid, gets no write.
TEST_F(DevfreqTest, kel_restore_freq_inner_names_its_own_step)
{
    // With the table all zero, the window of the first cluster runs from table[0][0] to
    // table[0][2], both 0, which is the window expected below.
    cohprobe::freq_table_t table = {};
    cohprobe::freq_count_t count = {3, 0, 3};
    int32_t result = 0;
    std::string out =
        capture_stdout([&] { result = cohprobe::restore_freq_inner(cohprobe::devfreq_backend, table, count); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][kel_restore_freq_inner][#]invalid freq count 0\n");
    EXPECT_EQ(journal_writes(), window(Backend::devfreq, 0, 0, 0));
}

// Comparing the whole journal, not a filtered one, is what proves that no idle state is written:
// one extra entry would break the equality.
TEST_F(DevfreqTest, kel_dvfs_process_ap_sweeps_without_touching_idle_states)
{
    int32_t result = -1;
    EXPECT_EQ(capture_stdout([&] { result = kel_dvfs_process_ap(LITTLE_CLUSTER, 0); }), "");
    EXPECT_EQ(result, 0);
    std::vector<Write> expected = devfreq_sweep(kDevfreqLists[0]);
    append(expected, devfreq_restore_all());
    auto journal = rig::journal();
    EXPECT_EQ(writes_of(journal), expected);
    // Four locks of three writes make up the pass. The size must be asserted before the slice is
    // taken, since stepping an iterator past the end is undefined behaviour.
    ASSERT_GE(journal.size(), 12u);
    expect_locks_settled({journal.begin(), journal.begin() + 12});
}

TEST_F(DevfreqTest, kel_dvfs_process_ap_whose_first_lock_is_refused_ends_at_once_without_another_write)
{
    // No idle states to switch: the first lock is the run's first write.
    ASSERT_TRUE(rig::fault("readonly class/devfreq/cluster0_devfreq/m*_freq"));
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = kel_dvfs_process_ap(ALL_CLUSTER, 0); });
    EXPECT_EQ(result, -1);
    std::string min = "/sys/class/devfreq/cluster0_devfreq/min_freq";
    std::string max = "/sys/class/devfreq/cluster0_devfreq/max_freq";
    // One lock tries the maximum, the minimum and the maximum again, which gives the three open
    // failures. The closing line names the minimum's write, and errno 13 is EACCES, from the
    // read-only nodes.
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][write_node][#]node " + max +
                                             " open fail errno 13\n"
                                             "[L2Cache][E][write_node][#]node " +
                                             min +
                                             " open fail errno 13\n"
                                             "[L2Cache][E][write_node][#]node " +
                                             max +
                                             " open fail errno 13\n"
                                             "[L2Cache][E][kel_dvfs_process_ap][#]write of 533000 to " +
                                             min +
                                             " refused, errno 13; the run ends here, what it changed is put back\n");
    EXPECT_TRUE(rig::journal().empty()) << "no other cluster is locked, nothing is restored";
}

TEST_F(DevfreqTest, flag_4_holds_the_big_cluster_through_cpufreq_once_and_restores_nothing)
{
    std::vector<int32_t> results = run_in_child([] {
        set_dvfs_flag(4);
        std::vector<int32_t> seen{kel_dvfs_process_ap(BIG_CLUSTER, 0)};
        // The hold is shared with the cpufreq backend: neither repeats it in this process.
        seen.push_back(kel_dvfs_process_ap(BIG_CLUSTER, 0));
        seen.push_back(dvfs_process_ap(BIG_CLUSTER, 0));
        return seen;
    });
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0}));
    // Held at the highest frequency of the devfreq list, but through the cpufreq nodes.
    std::vector<Write> expected = lock(Backend::cpufreq, 7, kDevfreqLists[2].last);
    append(expected, lock(Backend::cpufreq, 7, kDevfreqLists[2].last));
    // The cpufreq run of the same process: idle states off and on, and its own restore, which puts
    // back what it found: the big cluster as the devfreq run's hold left it, its minimum at the
    // devfreq value and its maximum opened by the kernel to the next frequency the cluster's list
    // holds (the hold's window held none).
    append(expected, idle_writes(g_cpu_topo_config, "1"));
    append(expected, idle_writes(g_cpu_topo_config, "0"));
    append(expected, window(Backend::cpufreq, 0, kCpufreqLists[0].first, kCpufreqLists[0].last));
    append(expected, window(Backend::cpufreq, 7, kDevfreqLists[2].last, kCpufreqLists[2].last));
    EXPECT_EQ(journal_writes(), expected);
}

// ---- the board whose devfreq devices count in Hz --------------------------------------------------

class HzBoardTest : public RigTest {
protected:
    void SetUp() override
    {
        RigTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the result has to
        // be checked here before a board is loaded on top of a broken setup.
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(rig::load_fixture(kHzBoard));
        ASSERT_TRUE(rig::journal_clear());
    }
};

std::vector<Write> hz_restore_all()
{
    std::vector<Write> writes;
    for (const auto &list : kHzDevfreqLists) {
        append(writes, window(Backend::devfreq, list.device, list.first, list.last));
    }
    return writes;
}

// run and expected are plain function pointers, filled from lambdas without captures, so the
// expected writes are built when the case runs rather than when the suite is set up.
struct HzCase {
    const char *name;
    int flag;
    int32_t (*run)();
    std::vector<Write> (*expected)();
};

// googletest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const HzCase &c, std::ostream *out)
{
    *out << c.name;
}

class HzWriteTest : public HzBoardTest, public ::testing::WithParamInterface<HzCase> {};

// Each case in a process of its own: the hold of the big cluster happens once per process.
TEST_P(HzWriteTest, frequencies_above_2_31_are_written_as_their_unsigned_text)
{
    const HzCase &c = GetParam();
    std::vector<int32_t> results;
    std::string out = capture_stdout([&] {
        results = run_in_child([&] {
            set_dvfs_flag(c.flag);
            return std::vector<int32_t>{c.run()};
        });
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(results, std::vector<int32_t>{0});
    EXPECT_EQ(journal_writes(), c.expected());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, HzWriteTest,
    ::testing::Values(HzCase{"kel_lock_highest_freq", 0, [] { return kel_lock_highest_freq(); },
                             [] {
                                 std::vector<Write> writes;
                                 for (const auto &list : kHzDevfreqLists) {
                                     append(writes, lock(Backend::devfreq, list.device, list.last));
                                 }
                                 return writes;
                             }},
                      HzCase{"kel_restore_freq", 0, [] { return kel_restore_freq(); }, hz_restore_all},
                      HzCase{"kel_do_dvfs", 0,
                             [] {
                                 // The parameters are int, so the values travel as bit patterns:
                                 // 2419200000 arrives as -1875767296 and 4294967295 as -1. The
                                 // journal must show the unsigned text of both.
                                 kel_do_dvfs(2, static_cast<int>(kHzDevfreqLists[2].last),
                                             static_cast<int>(4294967295u));
                                 // A fixed 0 to fit the signature of run; for this case the proof
                                 // lies in the journal.
                                 return 0;
                             },
                             [] {
                                 std::vector<Write> writes = lock(Backend::devfreq, 7, kHzDevfreqLists[2].last);
                                 append(writes, lock(Backend::devfreq, 7, 4294967295u));
                                 return writes;
                             }},
                      HzCase{"kel_dvfs_process_ap_sweep_and_restore", 0,
                             [] { return kel_dvfs_process_ap(BIG_CLUSTER, 0); },
                             [] {
                                 std::vector<Write> writes;
                                 const ClusterList &big = kHzDevfreqLists[2];
                                 for (uint32_t freq : {big.first, big.last, big.last, big.first}) {
                                     append(writes, lock(Backend::devfreq, big.device, freq));
                                 }
                                 append(writes, hz_restore_all());
                                 return writes;
                             }}),
    [](const auto &info) { return std::string(info.param.name); });

// The hold goes through the cpufreq nodes with the devfreq list's value, which no cpufreq limit
// holds (the kernel's frequency requests are signed): its first lock is refused, and the run ends
// there with nothing to put back.
TEST_F(HzBoardTest, the_hold_of_the_big_cluster_takes_the_hz_value_to_cpufreq_and_its_refusal_ends_the_run)
{
    std::vector<int32_t> results;
    std::string out = capture_stdout([&] {
        results = run_in_child([&] {
            set_dvfs_flag(4);
            return std::vector<int32_t>{kel_dvfs_process_ap(BIG_CLUSTER, 0)};
        });
    });
    // errno 22 is EINVAL: the node opens and the write itself is turned down, so there is no open
    // failure line as with read-only nodes.
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][dvfs_process_ap][#]write of 2419200000 to " +
                                             cpufreq_path(7, "scaling_min_freq") +
                                             " refused, errno 22; the run ends here, what it changed is put back\n");
    EXPECT_EQ(results, std::vector<int32_t>{-1});
    EXPECT_EQ(journal_writes(), lock(Backend::cpufreq, 7, kHzDevfreqLists[2].last));
}

TEST_F(HzBoardTest, kel_get_current_cpufreq_above_2_31_stores_the_unsigned_bit_pattern)
{
    // Checks the board first: 2419200000 exceeds the int32_t maximum of 2147483647, without which
    // the case would prove nothing.
    ASSERT_EQ(rig::read_node(devfreq_node(7, "cur_freq")), "2419200000\n");
    int32_t freq = 0;
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(kel_get_current_cpufreq(7, &freq), 0); }), "");
    // Stored as -1875767296; casting back to unsigned recovers the frequency.
    EXPECT_EQ(static_cast<uint32_t>(freq), 2419200000u);
}

} // namespace

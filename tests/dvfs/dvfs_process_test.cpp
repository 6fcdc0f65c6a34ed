// The DVFS stress run through cpufreq, and the hold of the big cluster, on the emulated boards.
#include "common/dvfs_test_support.h"

#include <sys/resource.h>

using cohprobe_test::capture_stdout;
using cohprobe_test::without_line_numbers;
using namespace dvfs_test;

namespace {

class DvfsProcessTest : public RigTest {};

// Lowest, highest, highest, lowest on the cluster's first core.
std::vector<Write> sweep(const ClusterList &list)
{
    std::vector<Write> writes;
    for (uint32_t freq : {list.first, list.last, list.last, list.first}) {
        // Each lock is three writes to the limits of the policy, maximum, minimum, maximum, so a
        // sweep of one cluster is twelve journal entries.
        append(writes, lock(Backend::cpufreq, list.device, freq));
    }
    return writes;
}

// Takes indices rather than the whole list because runs differ in what they give back: an absent
// mid cluster, flag 4 or a refused list each take one out, and a failed restore stops early.
std::vector<Write> restore(const std::vector<int> &indices)
{
    std::vector<Write> writes;
    for (int index : indices) {
        const ClusterList &list = kCpufreqLists[index];
        append(writes, window(Backend::cpufreq, list.device, list.first, list.last));
    }
    return writes;
}

struct RunCase {
    const char *name;
    int selector;
    int flag;
    bool mid_present;
    std::vector<int> swept;    // cluster indices, in pass order
    std::vector<int> restored; // cluster indices given their range back
};

class RunTest : public RigTest, public ::testing::WithParamInterface<RunCase> {};

// Rebuilds the full journal of a single pass in order: the disable switches of the idle states set
// to 1, the sweeps, the switches back to 0, then the ranges. Zero seconds still gives one whole
// pass.
TEST_P(RunTest, run_time_0_is_one_pass_between_idle_off_and_idle_on_then_the_restore)
{
    const RunCase &c = GetParam();
    // Set before the run and before the expected idle writes are built, as both depend on this
    // topology; index 1 is the mid cluster.
    g_cpu_topo_config.has_cluster[1] = c.mid_present ? 1 : 0;
    set_dvfs_flag(c.flag);
    int32_t result = -1;
    EXPECT_EQ(capture_stdout([&] { result = dvfs_process_ap(c.selector, 0); }), "");
    EXPECT_EQ(result, 0);

    std::vector<Write> expected = idle_writes(g_cpu_topo_config, "1");
    for (int index : c.swept) {
        append(expected, sweep(kCpufreqLists[index]));
    }
    append(expected, idle_writes(g_cpu_topo_config, "0"));
    append(expected, restore(c.restored));
    auto journal = rig::journal();
    EXPECT_EQ(writes_of(journal), expected);

    size_t idle = idle_writes(g_cpu_topo_config, "1").size();
    // Clusters times four locks times three writes. With all three clusters swept that is 36
    // entries, which follow the 24 idle writes of the eight cores, so the slice runs from 24 to
    // 60.
    size_t locks = c.swept.size() * 4 * 3;
    ASSERT_GE(journal.size(), idle + locks);
    expect_locks_settled({journal.begin() + static_cast<std::ptrdiff_t>(idle),
                          journal.begin() + static_cast<std::ptrdiff_t>(idle + locks)});
}

// Apart from the cases where the mid cluster is absent or spared by flag 4, the restored list is
// {0, 1, 2}, whatever the selector sweeps. Without a mid cluster, the mid-and-big selector shrinks
// to the big one.
INSTANTIATE_TEST_SUITE_P(
    Selectors, RunTest,
    ::testing::Values(RunCase{"little", LITTLE_CLUSTER, 0, true, {0}, {0, 1, 2}},
                      RunCase{"mid_and_big", MID_AND_BIG_CLUSTER, 0, true, {1, 2}, {0, 1, 2}},
                      RunCase{"big", BIG_CLUSTER, 0, true, {2}, {0, 1, 2}},
                      RunCase{"all", ALL_CLUSTER, 0, true, {0, 1, 2}, {0, 1, 2}},
                      RunCase{"mid", MID_CLUSTER, 0, true, {1}, {0, 1, 2}},
                      RunCase{"mid_and_big_without_a_mid_cluster", MID_AND_BIG_CLUSTER, 0, false, {2}, {0, 2}},
                      // Only selector 2 holds the big cluster; the flag still spares the mid
                      // cluster from the restore.
                      RunCase{"mid_and_big_with_flag_4", MID_AND_BIG_CLUSTER, 4, true, {1, 2}, {0, 2}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- idle states found forbidden -----------------------------------------------------------------

// Idle states forbidden before the run stay forbidden after it: the end allows only what the run
// forbade, whichever and however many they are.
struct ForbiddenBeforeCase {
    const char *name;
    std::vector<std::pair<int, int>> forbidden; // cpu, state; empty: every one
    std::vector<std::pair<int, int>> kept;      // what stays forbidden after the run
};

std::vector<std::pair<int, int>> every_state()
{
    std::vector<std::pair<int, int>> states;
    for (int cpu = 0; cpu < 8; ++cpu) {
        for (int state = 0; state < 3; ++state) {
            states.emplace_back(cpu, state);
        }
    }
    return states;
}

const std::vector<std::pair<int, int>> kEveryState = every_state();

class ForbiddenBeforeTest : public RigTest, public ::testing::WithParamInterface<ForbiddenBeforeCase> {};

// Leaves off the leading /sys, the form the rig's node calls take here. CPU 7 and state 2 give
// devices/system/cpu/cpu7/cpuidle/state2/disable.
std::string idle_below_sys(int cpu, int state)
{
    return "devices/system/cpu/cpu" + std::to_string(cpu) + "/cpuidle/state" + std::to_string(state) + "/disable";
}

// The run has to remember which states were already forbidden when it started, or its end would
// allow them too. Checked twice: by the writes made at the end and by what the nodes read
// afterwards.
TEST_P(ForbiddenBeforeTest, the_run_allows_only_the_idle_states_it_forbade)
{
    const ForbiddenBeforeCase &c = GetParam();
    std::vector<Write> all = idle_writes(g_cpu_topo_config, "1");
    std::vector<std::pair<int, int>> forbidden = c.forbidden;
    if (forbidden.empty()) {
        for (uint32_t cpu = 0; cpu < 8; ++cpu) {
            for (int state = 0; state < 3; ++state) {
                forbidden.emplace_back(static_cast<int>(cpu), state);
            }
        }
    }
    for (auto [cpu, state] : forbidden) {
        ASSERT_TRUE(rig::set_node(idle_below_sys(cpu, state), "1\n")) << rig::last_error();
    }
    // The positions used below count from the run's first write, so nothing from the preparation
    // may stay in the journal.
    ASSERT_TRUE(rig::journal_clear());
    int32_t result = -1;
    (void)capture_stdout([&] { result = dvfs_process_ap(ALL_CLUSTER, 0); });
    EXPECT_EQ(result, 0);

    std::vector<Write> expected_end;
    // Takes the usual end and drops the kept states: 23 writes remain for one kept state, 21 for
    // three, and 24 when none is kept.
    for (const Write &write : idle_writes(g_cpu_topo_config, "0")) {
        bool kept = false;
        for (auto [cpu, state] : c.kept) {
            kept = kept || write.path == idle_node(cpu, state);
        }
        if (!kept) {
            expected_end.push_back(write);
        }
    }
    std::vector<Write> writes = writes_of(rig::journal());
    // The start forbids every state as before; the end is the idle writes after the sweep.
    ASSERT_GE(writes.size(), all.size() + expected_end.size());
    // The start writes 1 even to states that already read 1, so the first 24 entries are the same
    // in each case.
    EXPECT_EQ(std::vector<Write>(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(all.size())), all);
    std::vector<Write> end_idle;
    for (size_t i = all.size(); i < writes.size(); ++i) {
        // Sweep writes come before the closing idle writes and restore writes after them, so the
        // end is picked out by path rather than by position.
        if (writes[i].path.find("/cpuidle/") != std::string::npos) {
            end_idle.push_back(writes[i]);
        }
    }
    EXPECT_EQ(end_idle, expected_end);
    for (auto [cpu, state] : forbidden) {
        bool kept = false;
        for (auto [kept_cpu, kept_state] : c.kept) {
            kept = kept || (kept_cpu == cpu && kept_state == state);
        }
        EXPECT_EQ(rig::read_node(idle_below_sys(cpu, state)), kept ? "1\n" : "0\n") << cpu << " " << state;
    }
}

INSTANTIATE_TEST_SUITE_P(
    IdleStates, ForbiddenBeforeTest,
    ::testing::Values(ForbiddenBeforeCase{"one_state_of_one_core", {{1, 1}}, {{1, 1}}},
                      ForbiddenBeforeCase{"states_of_two_clusters", {{4, 0}, {7, 2}, {5, 1}}, {{4, 0}, {7, 2}, {5, 1}}},
                      // Every one forbidden is no leftover to guess at: the device as the run found it.
                      ForbiddenBeforeCase{"every_state_of_every_core", {}, kEveryState}),
    [](const ::testing::TestParamInfo<ForbiddenBeforeCase> &info) { return std::string(info.param.name); });

// ---- refused writes ------------------------------------------------------------------------------

struct RefusedStartCase {
    const char *name;
    std::vector<std::string> rules;
    std::vector<Write> journal; // what the device saw, refused writes included
    std::string out;
};

class RefusedStartTest : public RigTest, public ::testing::WithParamInterface<RefusedStartCase> {};

// A refusal at the start ends the run, unlike one later in a sweep, which is counted and passed
// over. Log, journal and final node contents are all compared, covering both the writes that put
// things back and their effect.
TEST_P(RefusedStartTest, a_write_refused_at_the_start_ends_the_run_at_once_and_puts_back_what_it_changed)
{
    const RefusedStartCase &c = GetParam();
    for (const std::string &rule : c.rules) {
        ASSERT_TRUE(rig::fault(rule));
    }
    std::string min = cpufreq_node(0, "scaling_min_freq");
    std::string min_before = rig::read_node(min);
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = dvfs_process_ap(ALL_CLUSTER, 0); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), c.out);
    EXPECT_EQ(journal_writes(), c.journal);
    // Every idle state is allowed, as it was before the run (the board lists them as "0\n").
    for (const Write &write : idle_writes(kDefaultTopology, "0")) {
        std::string now = rig::read_node(write.path);
        EXPECT_TRUE(now == "0" || now == "0\n") << write.path << ": " << now;
    }
    EXPECT_EQ(rig::read_node(min), min_before);
}

// For a run whose first lock changed nothing: 24 writes of 1, 24 writes of 0, and no window, as no
// limit was altered.
std::vector<Write> idle_off_and_on()
{
    std::vector<Write> writes = idle_writes(kDefaultTopology, "1");
    append(writes, idle_writes(kDefaultTopology, "0"));
    return writes;
}

// The refused lock is still listed in full, since the journal also records refused writes. Only
// cluster 0 gets its window back; the others were not reached.
std::vector<Write> refused_first_lock_and_its_put_back()
{
    std::vector<Write> writes = idle_writes(kDefaultTopology, "1");
    append(writes, lock(Backend::cpufreq, 0, kCpufreqLists[0].first));
    append(writes, idle_writes(kDefaultTopology, "0"));
    append(writes, window(Backend::cpufreq, 0, kCpufreqLists[0].first, kCpufreqLists[0].last));
    return writes;
}

// Messages name the node through cpu0/cpufreq while the fault rules name policy0: in sysfs the
// first is a link to the second. A std::string, so that + can join it to literals.
const std::string kPolicy0Min = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_min_freq";

// Two kinds of refusal: a read-only node fails at open with errno 13 (EACCES), gets a write_node
// line and leaves no journal entry, while a write error fails at the write with errno 16 (EBUSY),
// has no such line and is journalled.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedStartTest,
    ::testing::Values(
        // A user who may not write any node: the first write of the run is refused, and nothing
        // was changed before it. A node that cannot be opened for writing sees no write at all.
        RefusedStartCase{"nothing_writable",
                         {"readonly devices/system/cpu/cpu*/cpuidle/state*/disable",
                          "readonly devices/system/cpu/cpufreq/policy*/scaling_m*_freq"},
                         {},
                         "[L2Cache][E][write_node][#]node /sys/devices/system/cpu/cpu0/cpuidle/state0/disable open "
                         "fail errno 13\n"
                         "[L2Cache][E][switch_cpuidle][#]write of 1 to /sys/devices/system/cpu/cpu0/cpuidle/state0/"
                         "disable refused, errno 13; the run ends here, what it changed is put back\n"},
        // The idle states go off; the first lock changes nothing and is refused: only the idle
        // states are put back.
        RefusedStartCase{
            "frequency_limits_not_writable",
            {"readonly devices/system/cpu/cpufreq/policy*/scaling_m*_freq"},
            idle_off_and_on(),
            "[L2Cache][E][write_node][#]node /sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq open "
            "fail errno 13\n"
            "[L2Cache][E][write_node][#]node " +
                kPolicy0Min +
                " open fail errno 13\n"
                "[L2Cache][E][write_node][#]node /sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq open "
                "fail errno 13\n"
                "[L2Cache][E][dvfs_process_ap][#]write of 300000 to " +
                kPolicy0Min + " refused, errno 13; the run ends here, what it changed is put back\n"},
        // The first lock's maximum writes land and its minimum is refused: the idle states and
        // that cluster's window are put back, whose minimum is refused again.
        RefusedStartCase{"first_minimum_refused",
                         {"write-error devices/system/cpu/cpufreq/policy0/scaling_min_freq EBUSY"},
                         refused_first_lock_and_its_put_back(),
                         "[L2Cache][E][dvfs_process_ap][#]write of 300000 to " + kPolicy0Min +
                             " refused, errno 16; the run ends here, what it changed is put back\n"
                             "[L2Cache][E][restore_freq_inner][#]write of 300000 to " +
                             kPolicy0Min + " refused, errno 16; once the cluster is back, run cohprobe 1 0 0 0\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Waits in a helper process until the journal holds entries writes, then changes the device with
// change: the device changes while the run goes on. The helper's pid, for expect_helper_done.
template <typename Change> pid_t change_after_writes(size_t entries, Change change)
{
    (void)fflush(stdout);
    pid_t helper = fork();
    if (helper == 0) {
        // Two thousand polls of 2 ms give up after four seconds or more, so a run that stalls
        // cannot leave the helper waiting for ever.
        for (int poll = 0; poll < 2000; ++poll) {
            if (rig::journal().size() >= entries) {
                // _exit ends the child without running the test program's exit handlers or
                // flushing its copy of the stdio buffers. The code tells the parent the outcome: 0
                // changed, 1 change failed, 2 the writes did not come.
                _exit(change() ? 0 : 1);
            }
            (void)usleep(2000);
        }
        _exit(2);
    }
    return helper;
}

// A cpufreq policy stays active while one of its CPUs is online, so all three have to switch. A
// failure returns at once and leaves the earlier CPUs switched.
bool set_mid_cluster_online(bool online)
{
    for (int cpu : {4, 5, 6}) {
        if (!rig::hotplug(cpu, online)) {
            return false;
        }
    }
    return true;
}

// Without this check a helper that timed out or failed would go unnoticed, and the run would be
// judged on a device that did not change as planned.
void expect_helper_done(pid_t helper)
{
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
}

TEST_F(DvfsProcessTest, a_cluster_that_goes_offline_during_the_sweep_fails_the_run_and_a_later_run_puts_it_back)
{
    // The mid cluster's CPUs all go offline once its first lock is made: its policy answers EBUSY
    // to every write from then on.
    const size_t mid_locked_once = 24 + 4 * 3 + 3;
    pid_t helper = change_after_writes(mid_locked_once, [] { return set_mid_cluster_online(false); });
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = dvfs_process_ap(ALL_CLUSTER, 0); });
    expect_helper_done(helper);
    EXPECT_EQ(result, -1);
    std::string mid_min = cpufreq_path(4, "scaling_min_freq");
    std::string mid_max = cpufreq_path(4, "scaling_max_freq");
    // Three locks, each refused at the minimum and the second maximum; then the restore.
    EXPECT_EQ(without_line_numbers(out),
              "[L2Cache][E][traverse_freq][#]cluster1: 6 writes of the sweep refused, the first of 2419200 to " +
                  mid_min +
                  " with errno 16\n"
                  "[L2Cache][E][restore_freq_inner][#]write of 1574400 to " +
                  mid_min +
                  " refused, errno 16; once the cluster is back, run cohprobe 1 0 0 0\n"
                  "[L2Cache][E][restore_freq_inner][#]write of 2419200 to " +
                  mid_max + " refused, errno 16; once the cluster is back, run cohprobe 1 0 0 0\n");
    std::vector<Write> expected = idle_writes(kDefaultTopology, "1");
    for (int index : {0, 1, 2}) {
        append(expected, sweep(kCpufreqLists[index]));
    }
    append(expected, idle_writes(kDefaultTopology, "0"));
    append(expected, restore({0, 1, 2}));
    EXPECT_EQ(journal_writes(), expected) << "the sweep and the restore go on past the refused writes";
    // Back online, the mid cluster is still at its first lock; one more run puts it right.
    ASSERT_TRUE(set_mid_cluster_online(true));
    EXPECT_EQ(rig::read_node(cpufreq_node(4, "scaling_min_freq")), "1574400\n");
    EXPECT_EQ(rig::read_node(cpufreq_node(4, "scaling_max_freq")), "1574400\n");
    // The record of the first run stays, since its end was not taken whole: the next run puts it
    // back before anything else.
    std::string again = capture_stdout([&] { result = dvfs_process_ap(ALL_CLUSTER, 0); });
    EXPECT_EQ(without_line_numbers(again), "[L2Cache][E][dvfs_record][#]run " + std::to_string(getpid()) +
                                               " did not put the device back: 33 of 33 writes of its record made\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rig::read_node(cpufreq_node(4, "scaling_min_freq")), "1574400\n");
    EXPECT_EQ(rig::read_node(cpufreq_node(4, "scaling_max_freq")), "2419200\n");
}

TEST_F(DvfsProcessTest, a_cluster_offline_for_part_of_the_sweep_fails_the_run_though_its_restore_is_taken)
{
    // Offline once the mid cluster's first lock is made, back once its last lock was refused.
    const size_t mid_locked_once = 24 + 4 * 3 + 3;
    const size_t mid_swept = 24 + 8 * 3;
    // Runs in the helper: offline at 39 entries, back at 48, when the mid sweep's twelve writes
    // are in. The big sweep follows before the restore, which leaves the cluster time to come
    // back.
    pid_t helper = change_after_writes(mid_locked_once, [&] {
        if (!set_mid_cluster_online(false)) {
            return false;
        }
        // If the entries do not come, the wait runs out and the CPUs are put online all the same.
        for (int poll = 0; poll < 2000 && rig::journal().size() < mid_swept; ++poll) {
            (void)usleep(2000);
        }
        return set_mid_cluster_online(true);
    });
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = dvfs_process_ap(ALL_CLUSTER, 0); });
    expect_helper_done(helper);
    EXPECT_EQ(result, -1);
    // traverse_freq alone reports: the restore succeeded and logs nothing. The refused sweep
    // writes are enough to make the result -1.
    EXPECT_EQ(without_line_numbers(out),
              "[L2Cache][E][traverse_freq][#]cluster1: 6 writes of the sweep refused, the first of 2419200 to " +
                  cpufreq_path(4, "scaling_min_freq") + " with errno 16\n");
    EXPECT_EQ(rig::read_node(cpufreq_node(4, "scaling_min_freq")), "1574400\n");
    EXPECT_EQ(rig::read_node(cpufreq_node(4, "scaling_max_freq")), "2419200\n");
}

TEST_F(DvfsProcessTest, a_refused_list_leaves_its_cluster_out_of_the_sweep_and_the_restore_and_fails_the_run)
{
    // The length of 17 is given because the text has a NUL inside; built from the bare literal,
    // the string would end right after the first number and its space.
    ASSERT_TRUE(
        rig::set_node(cpufreq_node(4, "scaling_available_frequencies"), std::string("710400 \0 2419200\n", 17)));
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = dvfs_process_ap(ALL_CLUSTER, 0); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][get_available_freq][#]node " +
                                             cpufreq_path(4, "scaling_available_frequencies") +
                                             " lists \"\\x00\", not a frequency from 1 to 4294967295: list refused, "
                                             "cluster left alone\n");
    // One bad list costs the run its result but not its work: the little and big clusters are
    // swept and given their range back, and the mid cluster gets no write.
    std::vector<Write> expected = idle_writes(kDefaultTopology, "1");
    append(expected, sweep(kCpufreqLists[0]));
    append(expected, sweep(kCpufreqLists[2]));
    append(expected, idle_writes(kDefaultTopology, "0"));
    append(expected, restore({0, 2}));
    EXPECT_EQ(journal_writes(), expected);
}

// One cluster without a usable list beside others that have one: that cluster's invalid list, not
// a device without cpufreq. A list that is there but cannot be read is an error of the run.
struct UnlistedCase {
    const char *name;
    std::string fault; // a rule of the rig; empty: the list is removed, or emptied with empty_list
    bool empty_list;
    std::string out;
    bool swept; // the other clusters are swept and restored, else nothing is written
};

void PrintTo(const UnlistedCase &c, std::ostream *out)
{
    *out << c.name;
}

class UnlistedTest : public RigTest, public ::testing::WithParamInterface<UnlistedCase> {};

TEST_P(UnlistedTest, one_cluster_without_a_readable_list_fails_the_run_and_is_never_taken_for_no_cpufreq)
{
    const UnlistedCase &c = GetParam();
    const std::string list = cpufreq_node(4, "scaling_available_frequencies");
    if (!c.fault.empty()) {
        ASSERT_TRUE(rig::fault(c.fault)) << rig::last_error();
    } else if (c.empty_list) {
        ASSERT_TRUE(rig::set_node(list, ""));
    } else {
        ASSERT_TRUE(rig::remove_node(list)) << rig::last_error();
    }
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = dvfs_process_ap(ALL_CLUSTER, 0); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), c.out);
    std::vector<Write> expected;
    if (c.swept) {
        expected = idle_writes(kDefaultTopology, "1");
        append(expected, sweep(kCpufreqLists[0]));
        append(expected, sweep(kCpufreqLists[2]));
        append(expected, idle_writes(kDefaultTopology, "0"));
        append(expected, restore({0, 2}));
    }
    EXPECT_EQ(journal_writes(), expected);
}

const std::string kMidList = "/sys/devices/system/cpu/cpu4/cpufreq/scaling_available_frequencies";

INSTANTIATE_TEST_SUITE_P(
    Lists, UnlistedTest,
    ::testing::Values(UnlistedCase{"empty", "", true,
                                   "[L2Cache][E][get_available_freq][#]node " + kMidList +
                                       " lists no frequency: list refused, cluster left alone\n",
                                   true},
                      UnlistedCase{"missing", "", false,
                                   "[L2Cache][E][get_available_freq][#]node " + kMidList +
                                       " is not there: list refused, cluster left alone\n",
                                   true},
                      UnlistedCase{"read_fails_with_eio",
                                   "read-error devices/system/cpu/cpufreq/policy4/scaling_available_frequencies", false,
                                   "[L2Cache][E][read_node][#]node " + kMidList +
                                       " read fail err -1\n"
                                       "[L2Cache][E][get_available_freq][#]node " +
                                       kMidList + " cannot be read, errno 5: run refused\n",
                                   false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DvfsProcessTest, a_run_without_a_descriptor_to_spare_fails_naming_the_node_and_errno_24_and_writes_nothing)
{
    // With no descriptor to spare the device lock itself cannot be taken (its name's socket, the
    // state directory and the lock file): refused there. With just the descriptors the lock
    // holds, the cpufreq run's first open is the record of a dead run's changes, which it cannot
    // then tell from none: it is refused; where that open finds none, the guardian's pipe is the
    // next to run out. The devfreq run keeps no record: its first open is the little device's list.
    const std::string lock_line =
        "[L2Cache][E][dvfs_process_ap][#]cannot take the device lock, errno: 24, not started\n";
    const std::string kel_lock_line =
        "[L2Cache][E][kel_dvfs_process_ap][#]cannot take the device lock, errno: 24, not started\n";
    const struct {
        int32_t (*run)(int, int);
        std::string lock_line;
        std::vector<std::string> last_lines; // any of them
    } cases[] = {
        {dvfs_process_ap,
         lock_line,
         {std::string("[L2Cache][E][dvfs_record][#]record ") + kChangeRecord +
              " cannot be opened, errno 24: run refused\n",
          "[L2Cache][E][dvfs_guardian][#]no guardian for the run's end, errno 24\n"}},
        {kel_dvfs_process_ap,
         kel_lock_line,
         {"[L2Cache][E][kel_get_available_freq][#]node "
          "/sys/class/devfreq/cluster0_devfreq/available_frequencies cannot be read, errno 24: "
          "run refused\n",
          "[L2Cache][E][dvfs_guardian][#]no guardian for the run's end, errno 24\n"}},
    };
    for (const auto &c : cases) {
        bool lock_refused_first = false;
        bool past_the_lock = false;
        for (int spare_count = 0; spare_count < 8 && !past_the_lock; ++spare_count) {
            std::vector<int32_t> results;
            std::string out = capture_stdout([&] {
                results = run_in_child([&] {
                    int spare = dup(0);
                    (void)close(spare);
                    struct rlimit limit = {static_cast<rlim_t>(spare + spare_count),
                                           static_cast<rlim_t>(spare + spare_count)};
                    if (spare < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                        return std::vector<int32_t>{};
                    }
                    return std::vector<int32_t>{c.run(ALL_CLUSTER, 3)};
                });
            });
            EXPECT_EQ(results, std::vector<int32_t>{-1}) << out;
            std::string lines = without_line_numbers(out);
            EXPECT_EQ(lines.find("cpufreq is not enabled"), std::string::npos) << out;
            if (lines == c.lock_line) {
                lock_refused_first = lock_refused_first || spare_count == 0;
                continue;
            }
            past_the_lock = true;
            bool ends_so = std::any_of(c.last_lines.begin(), c.last_lines.end(), [&](const std::string &line) {
                return lines.size() >= line.size() && lines.compare(lines.size() - line.size(), line.size(), line) == 0;
            });
            EXPECT_TRUE(ends_so) << "the last line names errno 24, nothing after it:\n" << out;
        }
        EXPECT_TRUE(lock_refused_first) << "no descriptor at all: the lock is refused first";
        EXPECT_TRUE(past_the_lock) << "the lock taken, the next open runs out of descriptors";
    }
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(DvfsProcessTest, failed_restore_fails_the_run_after_the_pass)
{
    // The mid cluster loses its cpufreq directory while the little cluster is being swept: after
    // its list was read, before its restore.
    std::string first_lock = cpufreq_node(0, "scaling_max_freq");
    (void)fflush(stdout);
    // Waits for a path, not for a number of entries: the first write to cpu0's maximum shows that
    // the lists have been read and the sweep has begun.
    pid_t helper = fork();
    if (helper == 0) {
        for (int poll = 0; poll < 1000; ++poll) {
            for (const auto &entry : rig::journal()) {
                if (entry.path == first_lock) {
                    _exit(rig::remove_node("devices/system/cpu/cpu4/cpufreq") ? 0 : 1);
                }
            }
            (void)usleep(5000);
        }
        _exit(2);
    }
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = dvfs_process_ap(LITTLE_CLUSTER, 0); });
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][unlock_freq_cpu][#]opendir fail\n");
    std::vector<Write> expected = idle_writes(g_cpu_topo_config, "1");
    append(expected, sweep(kCpufreqLists[0]));
    append(expected, idle_writes(g_cpu_topo_config, "0"));
    // The big cluster comes after the mid one in the restore and gets no range back, even though
    // its directory is still there.
    append(expected, restore({0}));
    EXPECT_EQ(journal_writes(), expected) << "the restore stops at the mid cluster";
}

TEST_F(DvfsProcessTest, with_g_index_1_the_run_leaves_idle_states_alone)
{
    // With this value switch_cpuidle logs a line and writes nothing. It is called at both ends of
    // the run, hence two lines, and the run still returns 0.
    g_index = 1;
    int32_t result = -1;
    std::string out = capture_stdout([&] { result = dvfs_process_ap(BIG_CLUSTER, 0); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][switch_cpuidle][#]kel do not hava cpuidle\n"
                                         "[L2Cache][E][switch_cpuidle][#]kel do not hava cpuidle\n");
    std::vector<Write> expected = sweep(kCpufreqLists[2]);
    append(expected, restore({0, 1, 2}));
    EXPECT_EQ(journal_writes(), expected);
}

// ---- holding the big cluster -------------------------------------------------------------------

std::vector<Write> big_hold()
{
    // The hold is two locks at the highest listed frequency, six writes, and takes the place of
    // the sweep.
    std::vector<Write> writes = lock(Backend::cpufreq, 7, kCpufreqLists[2].last);
    append(writes, lock(Backend::cpufreq, 7, kCpufreqLists[2].last));
    return writes;
}

TEST_F(DvfsProcessTest, flag_4_holds_the_big_cluster_once_per_process_and_spares_the_mid_restore)
{
    // Two runs in one child and one in another separate once per process from once per run. Each
    // child returns its pid as the last element so that the journal can be divided.
    std::vector<int32_t> first = run_in_child([] {
        set_dvfs_flag(4);
        return std::vector<int32_t>{dvfs_process_ap(BIG_CLUSTER, 0), dvfs_process_ap(BIG_CLUSTER, 0),
                                    static_cast<int32_t>(getpid())};
    });
    std::vector<int32_t> second = run_in_child([] {
        set_dvfs_flag(4);
        return std::vector<int32_t>{dvfs_process_ap(BIG_CLUSTER, 0), static_cast<int32_t>(getpid())};
    });
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[1], 0);
    EXPECT_EQ(second[0], 0);

    std::vector<Write> one_run = idle_writes(g_cpu_topo_config, "1");
    append(one_run, big_hold());
    append(one_run, idle_writes(g_cpu_topo_config, "0"));
    append(one_run, restore({0, 2}));
    // With the hold already made, a later run makes no lock at all: just the idle states off and
    // on and the two ranges.
    std::vector<Write> run_without_hold = idle_writes(g_cpu_topo_config, "1");
    append(run_without_hold, idle_writes(g_cpu_topo_config, "0"));
    append(run_without_hold, restore({0, 2}));

    std::vector<rig::JournalEntry> of_first;
    std::vector<rig::JournalEntry> of_second;
    for (const auto &entry : rig::journal()) {
        (entry.pid == first[2] ? of_first : of_second).push_back(entry);
    }
    std::vector<Write> expected_first = one_run;
    append(expected_first, run_without_hold);
    EXPECT_EQ(writes_of(of_first), expected_first) << "the second run of a process holds nothing";
    EXPECT_EQ(writes_of(of_second), one_run) << "a new process holds the big cluster again";
    // The split above puts whatever is not of the first child into this list, so the pid of its
    // entries has to be checked as well.
    for (const auto &entry : of_second) {
        EXPECT_EQ(entry.pid, second[1]);
    }
}

TEST_F(DvfsProcessTest, keep_big_cluster_highest_freq_without_a_usable_big_list_holds_nothing_and_stays_armed)
{
    std::vector<int32_t> results = run_in_child([] {
        uint32_t table[COHPROBE_CLUSTER_SLOTS][COHPROBE_FREQ_SLOTS] = {};
        // The entries are out of order, so the hold shows which one it takes: with a count of 3 it
        // is the last, 2000, and not the largest, 3000.
        table[2][0] = 1000;
        table[2][1] = 3000;
        table[2][2] = 2000;
        std::vector<int32_t> seen;
        for (int32_t count : {0, -1}) {
            int32_t counts[COHPROBE_CLUSTER_SLOTS] = {3, 3, count};
            seen.push_back(keep_big_cluster_highest_freq(table, counts));
        }
        int32_t counts[COHPROBE_CLUSTER_SLOTS] = {3, 3, 3};
        g_cpu_topo_config.has_cluster[2] = 0;
        seen.push_back(keep_big_cluster_highest_freq(table, counts));
        g_cpu_topo_config.has_cluster[2] = 1;
        // Armed still: this one holds at the last counted entry, 2000.
        seen.push_back(keep_big_cluster_highest_freq(table, counts));
        // Raised so that a second hold would show up as 2500 in the journal.
        table[2][2] = 2500;
        seen.push_back(keep_big_cluster_highest_freq(table, counts));
        return seen;
    });
    // The result is 0 with or without a hold, so the journal has to tell which call made it.
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0, 0, 0}));
    std::vector<Write> expected = lock(Backend::cpufreq, 7, 2000);
    append(expected, lock(Backend::cpufreq, 7, 2000));
    auto journal = rig::journal();
    EXPECT_EQ(writes_of(journal), expected);
    expect_locks_settled(journal);
}

TEST_F(DvfsProcessTest, keep_big_cluster_highest_freq_refused_fails_and_stays_armed)
{
    ASSERT_TRUE(rig::fault("write-error devices/system/cpu/cpufreq/policy7/scaling_min_freq EBUSY"));
    std::vector<int32_t> results = run_in_child([&] {
        uint32_t table[COHPROBE_CLUSTER_SLOTS][COHPROBE_FREQ_SLOTS] = {};
        table[2][0] = 1000;
        table[2][1] = 3000;
        int32_t counts[COHPROBE_CLUSTER_SLOTS] = {3, 3, 2};
        std::vector<int32_t> seen;
        seen.push_back(keep_big_cluster_highest_freq(table, counts));
        // Armed still: once the cluster takes its writes, the hold is made, and only once.
        (void)rig::clear_faults();
        seen.push_back(keep_big_cluster_highest_freq(table, counts));
        seen.push_back(keep_big_cluster_highest_freq(table, counts));
        return seen;
    });
    EXPECT_EQ(results, (std::vector<int32_t>{-1, 0, 0}));
    std::vector<Write> expected;
    // The refused hold writes both of its locks to the end, so it leaves the same six entries as
    // the one that succeeds.
    for (int hold = 0; hold < 2; ++hold) {
        append(expected, lock(Backend::cpufreq, 7, 3000));
        append(expected, lock(Backend::cpufreq, 7, 3000));
    }
    EXPECT_EQ(journal_writes(), expected);
    auto journal = rig::journal();
    ASSERT_EQ(journal.size(), 12u);
    // A lock's second write is the minimum, the node with the fault: entry 1 in the refused hold
    // and entry 7, six further on, in the repeated one. errno 16 is EBUSY.
    EXPECT_EQ(journal[1].status, "err:16");
    EXPECT_EQ(journal[7].status, "ok");
}

// A null table or count array gives a logged line and 0, the same result as having nothing to
// hold, so a caller cannot tell them apart by the result.
TEST_F(DvfsProcessTest, keep_big_cluster_highest_freq_rejects_missing_arrays)
{
    int32_t counts[COHPROBE_CLUSTER_SLOTS] = {1, 1, 1};
    uint32_t table[COHPROBE_CLUSTER_SLOTS][COHPROBE_FREQ_SLOTS] = {};
    std::vector<int32_t> results;
    std::string out = capture_stdout([&] {
        results = run_in_child([&] {
            return std::vector<int32_t>{keep_big_cluster_highest_freq(nullptr, counts),
                                        keep_big_cluster_highest_freq(table, nullptr)};
        });
    });
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][keep_big_cluster_highest_freq][#]invalid param\n"
                                         "[L2Cache][E][keep_big_cluster_highest_freq][#]invalid param\n");
    EXPECT_TRUE(rig::journal().empty());
}

} // namespace

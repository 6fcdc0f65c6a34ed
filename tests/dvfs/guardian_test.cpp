// A run that dies without its own end (SIGKILL of the command or of its whole process group, a
// crash of a host) still has that end made on the device: by its guardian, under another pid, and
// exactly the writes the run's own end makes. A run that ends on its own, or is stopped by a
// signal it can catch, leaves its guardian nothing to write; one that dies before its first write
// leaves the device untouched.
//
// The probe preloaded into the programs kills them at chosen points (at the Nth write to a node,
// at the Nth fork, after main) and puts the command in a process group of its own where the whole
// group is killed. The test is the subreaper of everything the runs start, guardians included, and
// waits for all of it before it looks at the journal.
#include "common/child_process.h"
#include "common/dvfs_test_support.h"
#include "common/stdout_capture.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using cohprobe_test::child_process;
using cohprobe_test::lines_with;
using cohprobe_test::split_lines;
using cohprobe_test::start_child;
using cohprobe_test::wait_until;
using cohprobe_test::without_line_numbers;
using namespace dvfs_test;

namespace {

constexpr int kRunLimitS = 90;
// The guardian sees the run's end of its channel close at once, and looks at its parent every
// 250 ms besides; its writes take milliseconds. A second in all, three allowed.
constexpr int64_t kGuardianBoundNs = 3'000'000'000;
// The 4 + 3 + 1 board's clusters by index, and all three of them.
const std::vector<int> kAllClusters = {0, 1, 2};

// The end of a cpufreq run: idle states allowed again (unless the platform has none), then the
// full range of each restored cluster.
std::vector<Write> cpufreq_end(const std::vector<int> &restored, bool idle_states)
{
    std::vector<Write> writes = idle_states ? idle_writes(kDefaultTopology, "0") : std::vector<Write>{};
    for (int index : restored) {
        const ClusterList &list = kCpufreqLists[index];
        append(writes, window(Backend::cpufreq, list.device, list.first, list.last));
    }
    return writes;
}

std::vector<Write> devfreq_end(const std::vector<int> &restored)
{
    std::vector<Write> writes;
    for (int index : restored) {
        const ClusterList &list = kDevfreqLists[index];
        append(writes, window(Backend::devfreq, list.device, list.first, list.last));
    }
    return writes;
}

std::string guardian_line(pid_t run, size_t made, size_t planned)
{
    return "[L2Cache][E][dvfs_guardian][#]run " + std::to_string(run) +
           " ended before its restore, the guardian made " + std::to_string(made) + " of " + std::to_string(planned) +
           " end writes";
}

// A run and everything it started, once all of it has ended.
struct finished_run {
    bool ended = false;
    int status = 0;
    bool nothing_left = false;
    std::string leftovers;
    std::string output;
    std::vector<rig::JournalEntry> journal;
};

finished_run finish(const child_process &child)
{
    finished_run run;
    cohprobe_test::child_result end = cohprobe_test::wait_end(child, kRunLimitS);
    run.ended = end.ended;
    run.status = end.status;
    // The guardian and the pair processes of a killed run are the test's to reap now; the
    // guardian's line goes to the same output, so that is read only after them.
    run.nothing_left = cohprobe_test::no_descendant_left(30, &run.leftovers);
    run.output = cohprobe_test::output_so_far(child);
    (void)unlink(child.output_path.c_str());
    run.journal = rig::journal();
    return run;
}

bool killed_by(const finished_run &run, int signal_number)
{
    return run.ended && WIFSIGNALED(run.status) && WTERMSIG(run.status) == signal_number;
}

bool exited_with(const finished_run &run, int code)
{
    return run.ended && WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

std::vector<Write> writes_not_by(const std::vector<rig::JournalEntry> &journal, pid_t pid)
{
    std::vector<Write> writes;
    for (const auto &entry : journal) {
        if (entry.pid != pid) {
            writes.push_back({entry.path, entry.bytes});
        }
    }
    return writes;
}

// After the run was killed: every write not made by the run is the guardian's, all by one process,
// exactly the run's end, begun within the bound after the run's last write, and reported once
// with the writes it planned (more than it made when the end gives up on the way).
void expect_end_made_by_guardian(const finished_run &run, pid_t killed, const std::vector<Write> &end,
                                 size_t planned = 0, int64_t bound_ns = kGuardianBoundNs)
{
    EXPECT_EQ(writes_not_by(run.journal, killed), end);
    std::set<int> writers;
    int64_t last_by_run_ns = 0;
    int64_t first_by_guardian_ns = 0;
    int64_t last_by_guardian_ns = 0;
    for (const auto &entry : run.journal) {
        if (entry.pid == killed) {
            last_by_run_ns = static_cast<int64_t>(entry.mono_ns);
        } else {
            writers.insert(entry.pid);
            first_by_guardian_ns =
                first_by_guardian_ns == 0 ? static_cast<int64_t>(entry.mono_ns) : first_by_guardian_ns;
            last_by_guardian_ns = static_cast<int64_t>(entry.mono_ns);
        }
    }
    if (end.empty()) {
        EXPECT_TRUE(lines_with(run.output, "[dvfs_guardian]").empty()) << run.output;
        return;
    }
    EXPECT_EQ(writers.size(), 1u);
    EXPECT_EQ(writers.count(killed), 0u);
    // Only once the run is gone, and soon after.
    EXPECT_GT(first_by_guardian_ns, last_by_run_ns);
    EXPECT_LE(last_by_guardian_ns - last_by_run_ns, bound_ns);
    EXPECT_EQ(lines_with(run.output, "[dvfs_guardian]"),
              (std::vector<std::string>{guardian_line(killed, end.size(), planned == 0 ? end.size() : planned)}))
        << run.output;
}

struct DeviceCase;

class GuardianTest : public ProcessRigTest {
protected:
    // The command killed as its end allows the idle states, on a device changed as c says.
    static void expect_kill_makes_the_end_the_device_has(const DeviceCase &c);

    static std::vector<std::string> probe_env(const std::vector<std::string> &extra)
    {
        std::vector<std::string> env = {std::string("LD_PRELOAD=") + PAIR_PROBE_PATH};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    static child_process command(const std::vector<std::string> &args, const std::vector<std::string> &extra = {})
    {
        return start_child(COHPROBE_COMMAND_PATH, args, probe_env(extra));
    }

    static child_process host(const std::vector<std::string> &args, const std::vector<std::string> &extra = {})
    {
        return start_child(PRESSURE_HOST_PATH, args, probe_env(extra));
    }
};

// ---- the command killed at points of a pressure run ----------------------------------------------

struct KillCase {
    const char *name;
    std::vector<std::string> probe;
    bool end_expected; // false: the guardian has nothing to write
};

void PrintTo(const KillCase &c, std::ostream *out)
{
    *out << c.name;
}

class CommandKillTest : public GuardianTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(CommandKillTest, a_killed_pressure_run_has_exactly_its_end_made_by_its_guardian_or_nothing_before_it_began)
{
    const KillCase &c = GetParam();
    child_process child = command({"1", "x", "y", "0"}, c.probe);
    finished_run run = finish(child);
    EXPECT_TRUE(killed_by(run, SIGKILL)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(run.nothing_left) << run.leftovers;
    expect_end_made_by_guardian(run, child.pid,
                                c.end_expected ? cpufreq_end(kAllClusters, true) : std::vector<Write>{});
}

// The command's writes in a run of time 0 on this board: 24 idle states off, one pass of 12
// locks (each a maximum, minimum, maximum), 24 idle states on, 3 restored windows. Its forks: the
// 3 pair processes, then the guardian.
INSTANTIATE_TEST_SUITE_P(
    Points, CommandKillTest,
    ::testing::Values(
        KillCase{"before_its_first_write", {"COHPROBE_PROBE_DIE_AT_FORK=4"}, false},
        KillCase{"mid_sweep", {"COHPROBE_PROBE_DIE_AT_WRITE=3:scaling_min_freq"}, true},
        KillCase{"while_its_end_allows_the_idle_states", {"COHPROBE_PROBE_DIE_AT_WRITE=27:/cpuidle/"}, true},
        KillCase{
            "while_its_end_restores_the_second_cluster", {"COHPROBE_PROBE_DIE_AT_WRITE=14:scaling_min_freq"}, true},
        KillCase{"with_its_whole_process_group_mid_sweep",
                 {"COHPROBE_PROBE_OWN_GROUP=1", "COHPROBE_PROBE_DIE_BY=group",
                  "COHPROBE_PROBE_DIE_AT_WRITE=3:scaling_min_freq"},
                 true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GuardianTest, a_guardian_gives_up_where_the_runs_own_end_would_at_a_cluster_whose_cpufreq_is_gone)
{
    // The mid cluster's cpufreq goes away while the little one is swept; the run is killed as its
    // end allows the idle states. Its own end would restore the little cluster and stop at the
    // mid one, leaving the big one as it is: so does the guardian.
    child_process child = command({"1", "x", "y", "0"}, {"COHPROBE_PROBE_DIE_AT_WRITE=30:/cpuidle/"});
    ASSERT_TRUE(wait_until(
        [] {
            for (const auto &entry : rig::journal()) {
                if (entry.path == cpufreq_node(0, "scaling_min_freq")) {
                    return true;
                }
            }
            return false;
        },
        30));
    ASSERT_TRUE(rig::remove_node("devices/system/cpu/cpu4/cpufreq")) << rig::last_error();
    finished_run run = finish(child);
    EXPECT_TRUE(killed_by(run, SIGKILL)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(run.nothing_left) << run.leftovers;
    expect_end_made_by_guardian(run, child.pid, cpufreq_end({0}, true), cpufreq_end(kAllClusters, true).size());
}

// A device that does not take the whole of a run's end.
struct DeviceCase {
    // Made on the device before the run starts; false when the rig did not take it.
    bool (*change)();
    // What the guardian writes: the run's end, but for the nodes that are not there.
    std::vector<Write> (*end)();
    // Of the planned writes, those the kernel refused and those whose node is not there.
    size_t refused;
    size_t missing;
    // The guardian's lines after the one with its counts.
    std::vector<std::string> refusal_lines;
};

void GuardianTest::expect_kill_makes_the_end_the_device_has(const DeviceCase &c)
{
    ASSERT_TRUE(c.change()) << rig::last_error();
    child_process child = command({"1", "x", "y", "0"}, {"COHPROBE_PROBE_DIE_AT_WRITE=30:/cpuidle/"});
    finished_run run = finish(child);
    EXPECT_TRUE(killed_by(run, SIGKILL)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(run.nothing_left) << run.leftovers;
    std::vector<Write> end = c.end();
    EXPECT_EQ(writes_not_by(run.journal, child.pid), end);
    std::vector<std::string> lines = {guardian_line(child.pid, end.size() - c.refused, end.size() + c.missing)};
    lines.insert(lines.end(), c.refusal_lines.begin(), c.refusal_lines.end());
    EXPECT_EQ(lines_with(run.output, "[dvfs_guardian]"), lines) << run.output;
}

// The mid cluster refuses its minimum all along: the guardian makes the whole end, the refused write
// included, and says what to do about it.
TEST_F(GuardianTest, a_guardian_says_which_end_write_the_kernel_refused_and_what_to_do_about_it)
{
    expect_kill_makes_the_end_the_device_has(
        {[] { return rig::fault("write-error devices/system/cpu/cpufreq/policy4/scaling_min_freq EBUSY"); },
         [] { return cpufreq_end(kAllClusters, true); },
         1,
         0,
         {"[L2Cache][E][dvfs_guardian][#]write of 1574400 to "
          "/sys/devices/system/cpu/cpu4/cpufreq/scaling_min_freq refused, errno 16; "
          "once the cluster is back, run cohprobe 1 0 0 0"}});
}

// A core without its third idle state: that write is passed over, and is no refusal.
TEST_F(GuardianTest, a_guardian_passes_over_an_idle_state_the_core_does_not_have_without_a_refusal)
{
    expect_kill_makes_the_end_the_device_has({[] { return rig::remove_node(idle_node(5, 2)); },
                                              [] {
                                                  std::vector<Write> end = cpufreq_end(kAllClusters, true);
                                                  end.erase(end.begin() + 5 * 3 + 2);
                                                  return end;
                                              },
                                              0,
                                              1,
                                              {}});
}

TEST_F(GuardianTest, a_pressure_run_killed_after_its_verdict_line_leaves_its_guardian_nothing_to_write)
{
    child_process child = command({"1", "x", "y", "0"}, {"COHPROBE_PROBE_DIE_AT_EXIT=1"});
    finished_run run = finish(child);
    EXPECT_TRUE(killed_by(run, SIGKILL)) << "status " << run.status << "\n" << run.output;
    EXPECT_EQ(lines_with(run.output, "[main]"), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    EXPECT_TRUE(run.nothing_left) << run.leftovers;
    expect_end_made_by_guardian(run, child.pid, {});
    EXPECT_EQ(writes_of(run.journal).size(), 2 * 24 + 12 * 3 + 3 * 3u) << "the run made its own end";
}

TEST_F(GuardianTest, a_pressure_run_without_cpufreq_killed_while_it_waits_out_its_time_leaves_the_device_untouched)
{
    ASSERT_TRUE(rig::load_fixture("board_no_cpufreq"));
    ASSERT_TRUE(rig::journal_clear());
    child_process child = command({"1", "x", "y", "2"});
    ASSERT_TRUE(wait_until(
        [&] { return cohprobe_test::output_so_far(child).find("cpufreq is not enabled") != std::string::npos; }, 30));
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    finished_run run = finish(child);
    EXPECT_TRUE(killed_by(run, SIGKILL)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(run.nothing_left) << run.leftovers;
    EXPECT_TRUE(run.journal.empty());
    EXPECT_TRUE(lines_with(run.output, "[dvfs_guardian]").empty()) << run.output;
}

// ---- runs that end on their own -----------------------------------------------------------------

TEST_F(GuardianTest, a_pressure_run_that_ends_on_its_own_or_by_sigint_makes_every_write_itself)
{
    for (bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "to its end");
        ASSERT_TRUE(rig::journal_clear());
        child_process child = command({"1", "x", "y", interrupted ? "600" : "0"});
        if (interrupted) {
            ASSERT_TRUE(wait_until(
                [] {
                    for (const auto &entry : rig::journal()) {
                        if (entry.path.find("scaling_min_freq") != std::string::npos) {
                            return true;
                        }
                    }
                    return false;
                },
                30));
            ASSERT_EQ(kill(child.pid, SIGINT), 0);
        }
        finished_run run = finish(child);
        EXPECT_TRUE(interrupted ? killed_by(run, SIGINT) : exited_with(run, 0)) << run.status << "\n" << run.output;
        EXPECT_TRUE(run.nothing_left) << run.leftovers;
        EXPECT_EQ(writes_not_by(run.journal, child.pid), std::vector<Write>{});
        EXPECT_TRUE(lines_with(run.output, "[dvfs_guardian]").empty()) << run.output;
        // The run's own end is the last thing on the device.
        std::vector<Write> end = cpufreq_end(kAllClusters, true);
        std::vector<Write> all = writes_of(run.journal);
        ASSERT_GE(all.size(), end.size());
        EXPECT_EQ(std::vector<Write>(all.end() - static_cast<std::ptrdiff_t>(end.size()), all.end()), end);
    }
}

TEST_F(GuardianTest, a_pressure_run_that_cannot_start_its_guardian_refuses_to_touch_the_device)
{
    // Forks 1 to 3 are the pair processes, the 4th would be the guardian.
    child_process child = command({"1", "x", "y", "0"}, {"COHPROBE_PROBE_FAIL_FORK=4"});
    finished_run run = finish(child);
    EXPECT_TRUE(exited_with(run, 255)) << run.status << "\n" << run.output;
    EXPECT_EQ(lines_with(run.output, "[dvfs_guardian]"),
              (std::vector<std::string>{"[L2Cache][E][dvfs_guardian][#]no guardian for the run's end, errno " +
                                        std::to_string(EAGAIN)}));
    EXPECT_EQ(lines_with(run.output, "[main]"), (std::vector<std::string>{"[main]cci pressure test fail!"}));
    EXPECT_TRUE(run.journal.empty());
}

// ---- the guardian under signals, a kill by name, a stop --------------------------------------------

constexpr char kGuardianName[] = "dvfs-guardian";

struct process_entry {
    pid_t pid;
    pid_t parent;
    std::string name;
    char state;
};

// Every process of this PID namespace as /proc/PID/stat has it.
std::vector<process_entry> all_processes()
{
    std::vector<process_entry> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    for (struct dirent *entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t open = stat.find('(');
        size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        process_entry process = {pid, 0, stat.substr(open + 1, close - open - 1), '?'};
        rest >> process.state >> process.parent;
        found.push_back(process);
    }
    (void)closedir(proc);
    return found;
}

// The run and every process it started, however deep.
std::vector<process_entry> processes_of(pid_t run)
{
    std::vector<process_entry> everything = all_processes();
    std::vector<process_entry> of_run;
    std::set<pid_t> members = {run};
    for (bool grew = true; grew;) {
        grew = false;
        for (const process_entry &process : everything) {
            if (members.count(process.pid) == 0 && members.count(process.parent) != 0) {
                members.insert(process.pid);
                grew = true;
            }
        }
    }
    for (const process_entry &process : everything) {
        if (members.count(process.pid) != 0) {
            of_run.push_back(process);
        }
    }
    return of_run;
}

// The guardian of a run, once the run has started it (0 until then).
pid_t guardian_of(pid_t run)
{
    for (const process_entry &process : processes_of(run)) {
        if (process.parent == run && process.name == kGuardianName) {
            return process.pid;
        }
    }
    return 0;
}

bool first_lock_written()
{
    for (const auto &entry : rig::journal()) {
        if (entry.path.find("scaling_min_freq") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The run's own end is the last thing it wrote, and nobody else wrote anything.
void expect_end_made_by_the_run_itself(const finished_run &run, pid_t pid)
{
    EXPECT_EQ(writes_not_by(run.journal, pid), std::vector<Write>{});
    std::vector<Write> end = cpufreq_end(kAllClusters, true);
    std::vector<Write> all = writes_of(run.journal);
    ASSERT_GE(all.size(), end.size());
    EXPECT_EQ(std::vector<Write>(all.end() - static_cast<std::ptrdiff_t>(end.size()), all.end()), end);
}

TEST_F(GuardianTest, a_sigkill_by_the_commands_name_to_every_process_of_the_run_spares_the_guardian)
{
    // As killall -9 cohprobe does: SIGKILL to every process named cohprobe, here only those of this
    // run, so that no other test's run is hit.
    child_process child = command({"1", "x", "y", "600"});
    std::vector<pid_t> named;
    pid_t guardian = 0;
    // The command, three pair processes and their three sub processes, once the sweep is on.
    bool all_there = wait_until(
        [&] {
            named.clear();
            guardian = 0;
            for (const process_entry &process : processes_of(child.pid)) {
                if (process.name == "cohprobe") {
                    named.push_back(process.pid);
                }
                if (process.name == kGuardianName) {
                    guardian = process.pid;
                }
            }
            return named.size() == 7 && guardian > 0 && first_lock_written();
        },
        30);
    ASSERT_TRUE(all_there) << named.size() << " processes named cohprobe, guardian " << guardian;
    for (pid_t pid : named) {
        (void)kill(pid, SIGKILL);
    }
    finished_run run = finish(child);
    EXPECT_TRUE(killed_by(run, SIGKILL)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(run.nothing_left) << run.leftovers;
    expect_end_made_by_guardian(run, child.pid, cpufreq_end(kAllClusters, true));
}

TEST_F(GuardianTest, the_guardian_outlives_every_signal_but_sigkill_the_c_librarys_own_included)
{
    child_process child = command({"1", "x", "y", "600"});
    ASSERT_TRUE(wait_until(first_lock_written, 30));
    pid_t guardian = guardian_of(child.pid);
    ASSERT_GT(guardian, 0);
    // 32 and 33 first: the C library keeps them for itself and leaves them out of its full set.
    std::vector<int> signals = {32, 33};
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP && sig != 32 && sig != 33) {
            signals.push_back(sig);
        }
    }
    for (int sig : signals) {
        ASSERT_EQ(kill(guardian, sig), 0) << sig;
    }
    // Given time to end, it would be a zombie of the run's by now.
    (void)usleep(300000);
    bool alive = false;
    for (const process_entry &process : processes_of(child.pid)) {
        alive = alive || (process.pid == guardian && process.state != 'Z');
    }
    EXPECT_TRUE(alive) << "the guardian ended on one of the signals";
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    finished_run run = finish(child);
    EXPECT_TRUE(killed_by(run, SIGKILL)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(run.nothing_left) << run.leftovers;
    expect_end_made_by_guardian(run, child.pid, cpufreq_end(kAllClusters, true));
}

TEST_F(GuardianTest, a_run_whose_guardian_is_killed_says_so_puts_the_device_back_itself_and_fails)
{
    child_process child = command({"1", "x", "y", "600"});
    ASSERT_TRUE(wait_until(first_lock_written, 30));
    pid_t guardian = guardian_of(child.pid);
    ASSERT_GT(guardian, 0);
    ASSERT_EQ(kill(guardian, SIGKILL), 0);
    finished_run run = finish(child);
    EXPECT_TRUE(exited_with(run, 255)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(run.nothing_left) << run.leftovers;
    EXPECT_EQ(lines_with(run.output, "[dvfs_guardian]"),
              (std::vector<std::string>{"[L2Cache][E][dvfs_guardian][#]guardian " + std::to_string(guardian) +
                                        " ended before the run's own end, the run put the device back itself and "
                                        "fails"}))
        << run.output;
    // Its pair processes are ended at once, not left to run out their time unguarded.
    EXPECT_EQ(
        lines_with(run.output, "stopped"),
        (std::vector<std::string>{"[L2Cache][E][cci_inner][#]stopped as its guardian ended, pair processes ended"}))
        << run.output;
    EXPECT_EQ(lines_with(run.output, "[main]"), (std::vector<std::string>{"[main]cci pressure test fail!"}));
    expect_end_made_by_the_run_itself(run, child.pid);
    // Noticed at the next settle step: the sweep went no further than the lock under way, far
    // from the pass and a half that its run time holds.
    size_t locks = 0;
    for (const Write &write : writes_of(run.journal)) {
        locks += write.path.find("scaling_min_freq") != std::string::npos ? 1 : 0;
    }
    EXPECT_LE(locks, 2u + kAllClusters.size()) << "locks and restored minimums";
}

TEST_F(GuardianTest, a_stopped_guardian_is_killed_a_bounded_time_after_the_runs_own_end)
{
    child_process child = command({"1", "x", "y", "0"});
    ASSERT_TRUE(wait_until(first_lock_written, 30));
    pid_t guardian = guardian_of(child.pid);
    ASSERT_GT(guardian, 0);
    ASSERT_EQ(kill(guardian, SIGSTOP), 0);
    finished_run run = finish(child);
    EXPECT_TRUE(exited_with(run, 0)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(run.nothing_left) << run.leftovers;
    EXPECT_EQ(lines_with(run.output, "[dvfs_guardian]"),
              (std::vector<std::string>{"[L2Cache][E][dvfs_guardian][#]guardian " + std::to_string(guardian) +
                                        " did not end within 2000 ms of the run's own end, killed"}))
        << run.output;
    EXPECT_EQ(lines_with(run.output, "[main]"), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    expect_end_made_by_the_run_itself(run, child.pid);
}

TEST_F(GuardianTest, a_run_started_while_a_guardian_puts_the_device_back_is_refused_and_writes_nothing)
{
    // The guardian takes 100 ms per write: its 27 writes last long enough for a second run to
    // try while it is at them.
    child_process child = command(
        {"1", "x", "y", "0"}, {"COHPROBE_PROBE_DIE_AT_WRITE=3:scaling_min_freq", "COHPROBE_PROBE_SLOW_GUARDIAN=100"});
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto &entry : rig::journal()) {
                if (entry.pid != child.pid) {
                    return true;
                }
            }
            return false;
        },
        30));
    child_process second = start_child(COHPROBE_COMMAND_PATH, {"1", "x", "y", "0"});
    cohprobe_test::child_result refused = cohprobe_test::wait_child(second, kRunLimitS);
    EXPECT_TRUE(refused.ended && WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 255)
        << refused.status << "\n"
        << refused.output;
    EXPECT_EQ(lines_with(refused.output, "another run holds the device"),
              (std::vector<std::string>{"[L2Cache][E][cci_inner][#]another run holds the device, not started"}))
        << refused.output;
    finished_run run = finish(child);
    EXPECT_TRUE(killed_by(run, SIGKILL)) << "status " << run.status << "\n" << run.output;
    EXPECT_TRUE(run.nothing_left) << run.leftovers;
    for (const auto &entry : run.journal) {
        EXPECT_NE(entry.pid, second.pid) << entry.path;
    }
    // Every write but the run's own is the guardian's, in one uninterrupted row; the slow writes
    // take about 3 s of their own.
    expect_end_made_by_guardian(run, child.pid, cpufreq_end(kAllClusters, true), 0, 3 * kGuardianBoundNs);
}

// ---- a host's own DVFS runs, and a host that crashes --------------------------------------------

struct HostCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> probe;
    int death_signal;
    // Made when the case runs: the node paths are resolved on the emulated device.
    std::vector<Write> (*end)();
};

void PrintTo(const HostCase &c, std::ostream *out)
{
    *out << c.name;
}

class HostKillTest : public GuardianTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostKillTest, the_guardian_of_a_host_run_that_died_makes_the_same_writes_as_the_runs_own_end)
{
    const HostCase &c = GetParam();
    const std::vector<Write> end = c.end();
    {
        SCOPED_TRACE("to its own end");
        child_process child = host(c.args);
        finished_run run = finish(child);
        EXPECT_TRUE(exited_with(run, 0)) << run.status << "\n" << run.output;
        EXPECT_EQ(writes_not_by(run.journal, child.pid), std::vector<Write>{});
        std::vector<Write> all = writes_of(run.journal);
        ASSERT_GE(all.size(), end.size());
        EXPECT_EQ(std::vector<Write>(all.end() - static_cast<std::ptrdiff_t>(end.size()), all.end()), end);
    }
    SCOPED_TRACE("died");
    ASSERT_TRUE(rig::journal_clear());
    child_process child = host(c.args, c.probe);
    finished_run run = finish(child);
    EXPECT_TRUE(killed_by(run, c.death_signal)) << run.status << "\n" << run.output;
    EXPECT_TRUE(run.nothing_left) << run.leftovers;
    expect_end_made_by_guardian(run, child.pid, end);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HostKillTest,
    ::testing::Values(HostCase{"dvfs_process_ap",
                               {"dvfs", "0", "0"},
                               {"COHPROBE_PROBE_DIE_AT_WRITE=2:scaling_min_freq"},
                               SIGKILL,
                               [] { return cpufreq_end(kAllClusters, true); }},
                      // The DVFS flag 4 spares the mid cluster from the restore, and the guardian with it.
                      HostCase{"dvfs_process_ap_with_the_dvfs_flag_at_4",
                               {"dvfs", "0", "0", "flag=4"},
                               {"COHPROBE_PROBE_DIE_AT_WRITE=2:scaling_min_freq"},
                               SIGKILL,
                               [] {
                                   return cpufreq_end({0, 2}, true);
                               }},
                      // g_index 1 marks a platform without idle states: the end leaves them alone.
                      HostCase{"dvfs_process_ap_with_g_index_1",
                               {"dvfs", "1", "0"},
                               {"COHPROBE_PROBE_DIE_AT_WRITE=2:scaling_min_freq"},
                               SIGKILL,
                               [] { return cpufreq_end(kAllClusters, false); }},
                      HostCase{"kel_dvfs_process_ap",
                               {"kel_dvfs", "0", "0"},
                               {"COHPROBE_PROBE_DIE_AT_WRITE=2:min_freq"},
                               SIGKILL,
                               [] { return devfreq_end(kAllClusters); }},
                      // The devfreq end restores nothing while the flag is 4: nothing is left to guard.
                      HostCase{"kel_dvfs_process_ap_with_the_dvfs_flag_at_4",
                               {"kel_dvfs", "0", "0", "flag=4"},
                               {"COHPROBE_PROBE_DIE_AT_WRITE=2:min_freq"},
                               SIGKILL,
                               [] { return std::vector<Write>{}; }},
                      // Another thread of the host forks while the run sweeps, and its child keeps a copy of
                      // the run's end of the guardian's channel for 5 s: the guardian sees its parent change.
                      HostCase{"dvfs_process_ap_in_a_host_whose_other_thread_forked_meanwhile",
                               {"dvfs", "0", "0", "fork_in_thread=100"},
                               {"COHPROBE_PROBE_DIE_AT_WRITE=4:scaling_min_freq"},
                               SIGKILL,
                               [] { return cpufreq_end(kAllClusters, true); }},
                      // A host with a thread of its own that crashes inside cci_pressure, mid-sweep.
                      HostCase{"cci_pressure_in_a_host_with_a_thread_that_crashes",
                               {"pressure", "0", "0", "thread"},
                               {"COHPROBE_PROBE_DIE_BY=segv", "COHPROBE_PROBE_DIE_AT_WRITE=2:scaling_min_freq"},
                               SIGSEGV,
                               [] { return cpufreq_end(kAllClusters, true); }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the plan's bound ---------------------------------------------------------------------------

TEST_F(GuardianTest, a_run_whose_end_does_not_fit_the_guardians_plan_is_refused_before_any_write)
{
    // A host may write the record: 40 little cores need 120 idle-state writes at the end alone.
    g_cpu_topo_config.core_num[0] = 40;
    int32_t result = 0;
    std::string out = cohprobe_test::capture_stdout([&] { result = dvfs_process_ap(ALL_CLUSTER, 0); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out),
              "[L2Cache][E][dvfs_guardian][#]the run's end does not fit its guardian's 96 steps, run refused\n");
    EXPECT_TRUE(rig::journal().empty());
}

} // namespace

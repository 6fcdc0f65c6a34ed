// One run at a time: the device lock refuses a second pressure run before any write, lets runs
// that change nothing through, is not held by the pair processes and does not outlive its holder.
// The real programs run inside the rig on fixture boards, watched through their standard output,
// exit status, the platform log, the write journal of the emulated sysfs and a preloaded probe
// that records where every pair process pinned itself and can damage or stall a pair from outside.
#include "base/run_lock.h"
#include "common/child_process.h"
#include "common/device_lock.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using cohprobe_test::child_process;
using cohprobe_test::child_result;
using cohprobe_test::start_child;
using cohprobe_test::wait_child;
using cohprobe_test::wait_until;

using namespace driver_test;

namespace {

constexpr char kRefusal[] = "another run holds the device, not started";
constexpr char kUnshare[] = "/usr/bin/unshare";

using cohprobe_test::device_lock_file;
using cohprobe_test::device_lock_free;

// Whether the process has a descriptor of the socket bound to the lock's name, which this
// network namespace lists in /proc/net/unix as "@name".
bool holds_device_lock(pid_t pid)
{
    std::set<std::string> sockets;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
        if (path == std::string("@") + cohprobe::kRunLockName) {
            sockets.insert("socket:[" + inode + "]");
        }
    }
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(fd_dir.c_str());
    if (fds == nullptr) {
        return false;
    }
    bool holds = false;
    while (dirent *entry = readdir(fds)) {
        char target[64] = {};
        ssize_t got = readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        holds = holds || (got > 0 && sockets.count(std::string(target, static_cast<size_t>(got))) != 0);
    }
    (void)closedir(fds);
    return holds;
}

bool journal_written_only_by(const std::vector<rig::JournalEntry> &journal, pid_t pid)
{
    return std::all_of(journal.begin(), journal.end(),
                       [pid](const rig::JournalEntry &entry) { return entry.pid == pid; });
}

TEST_F(DriverTest, of_two_pressure_runs_started_together_one_runs_and_the_other_is_refused_before_any_write)
{
    child_process first = command({"1", "x", "y", "0"});
    child_process second = command({"1", "x", "y", "0"});
    child_result first_result = wait_child(first, kShortRunLimit);
    child_result second_result = wait_child(second, kShortRunLimit);
    // Either may win.
    ASSERT_TRUE(exited_with(first_result, 0) != exited_with(second_result, 0)) << first_result.output << "\n----\n"
                                                                               << second_result.output;
    bool first_won = exited_with(first_result, 0);
    const child_process &winner = first_won ? first : second;
    const child_result &won = first_won ? first_result : second_result;
    const child_process &loser = first_won ? second : first;
    const child_result &lost = first_won ? second_result : first_result;

    EXPECT_TRUE(exited_with(lost, 255)) << lost.output;
    EXPECT_EQ(run_lines(lost.output), (std::vector<std::string>{std::string("[L2Cache][E][cci_inner][#]") + kRefusal,
                                                                "[main]cci pressure test fail!"}));
    EXPECT_TRUE(pairs_pinned_by(pins(), loser.pid).empty());
    // The running one went its way untouched.
    EXPECT_EQ(run_lines(won.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    EXPECT_EQ(pairs_pinned_by(pins(), winner.pid), (std::multiset<std::pair<int, int>>{{0, 4}, {4, 7}, {7, 0}}));
    auto journal = rig::journal();
    EXPECT_TRUE(journal_written_only_by(journal, winner.pid));
    expect_swept(journal, kPhone);
    expect_device_put_back(journal, kPhone);

    // Once it has ended, the next run takes the device.
    ASSERT_TRUE(rig::journal_clear());
    child_process next = command({"1", "x", "y", "0"});
    child_result next_result = wait_child(next, kShortRunLimit);
    EXPECT_TRUE(exited_with(next_result, 0)) << next_result.output;
    EXPECT_EQ(run_lines(next_result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    expect_device_put_back(rig::journal(), kPhone);
}

// A run that holds the device, and one in another process that must be refused.
struct lock_contest_case {
    const char *name;
    // The host program's arguments, or the command's ("cmd" first), or the command's in a network
    // namespace of its own ("netns" first: `unshare -n`, which execs it, so its pid is the run's).
    std::vector<std::string> holder;
    std::vector<std::string> contender;
    // The contender's lines from its refusal to its result.
    std::vector<std::string> refused_lines;
    int contender_exit;
};

void PrintTo(const lock_contest_case &c, std::ostream *out)
{
    *out << c.name;
}

class RunLockContestTest : public DriverTest, public ::testing::WithParamInterface<lock_contest_case> {
protected:
    child_process start(const std::vector<std::string> &args)
    {
        if (args.front() == "cmd") {
            return command(std::vector<std::string>(args.begin() + 1, args.end()));
        }
        if (args.front() == "netns") {
            // The probe goes into the command alone, through a shell that execs it: under the
            // sanitizers it is built with them, and unshare and the shell are not.
            std::vector<std::string> unshared = {"-n", "/bin/sh", "-c",
                                                 "LD_PRELOAD=\"$NETNS_PRELOAD:$LD_PRELOAD\" exec \"$0\" \"$@\"",
                                                 COHPROBE_COMMAND_PATH};
            unshared.insert(unshared.end(), args.begin() + 1, args.end());
            std::vector<std::string> env = probe_env();
            const std::string preload = "LD_PRELOAD=";
            for (std::string &entry : env) {
                if (entry.rfind(preload, 0) == 0) {
                    entry = "NETNS_PRELOAD=" + entry.substr(preload.size());
                }
            }
            return start_child(kUnshare, unshared, env);
        }
        return host(args);
    }
};

TEST_P(RunLockContestTest, a_run_in_another_process_is_refused_while_one_holds_the_device_and_the_holder_goes_on)
{
    const lock_contest_case &c = GetParam();
    child_process holder = start(c.holder);
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    child_process contender = start(c.contender);
    child_result refused = wait_child(contender, kShortRunLimit);
    EXPECT_TRUE(exited_with(refused, c.contender_exit)) << refused.output;
    EXPECT_EQ(lines_by_step_or_prefix(run_lines(refused.output), {}, {"[L2Cache]", "[main]", "result"}),
              c.refused_lines);
    EXPECT_TRUE(pairs_pinned_by(pins(), contender.pid).empty());
    // The holder still sweeps, and is stopped and puts the device back as if nothing had happened.
    ASSERT_EQ(kill(holder.pid, SIGINT), 0);
    child_result held = wait_child(holder, kShortRunLimit);
    EXPECT_TRUE(killed_by(held, SIGINT)) << held.output;
    EXPECT_TRUE(lines_with(held.output, kRefusal).empty()) << held.output;
    auto journal = rig::journal();
    EXPECT_TRUE(journal_written_only_by(journal, holder.pid));
    expect_device_put_back(journal, kPhone);
}

std::string lock_contest_name(const ::testing::TestParamInfo<lock_contest_case> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Contests, RunLockContestTest,
    ::testing::Values(
        lock_contest_case{"hosts_dvfs_run_beside_a_pressure_run",
                          {"cmd", "1", "x", "y", "600"},
                          {"dvfs", "0", "0"},
                          {std::string("[L2Cache][E][dvfs_process_ap][#]") + kRefusal, "result -1"},
                          0},
        lock_contest_case{"hosts_devfreq_run_beside_a_pressure_run",
                          {"cmd", "1", "x", "y", "600"},
                          {"kel_dvfs", "0", "0"},
                          {std::string("[L2Cache][E][kel_dvfs_process_ap][#]") + kRefusal, "result -1"},
                          0},
        lock_contest_case{"pressure_run_beside_a_hosts_dvfs_run",
                          {"dvfs", "0", "600"},
                          {"cmd", "1", "x", "y", "0"},
                          {std::string("[L2Cache][E][cci_inner][#]") + kRefusal, "[main]cci pressure test fail!"},
                          255},
        lock_contest_case{"hosts_pressure_run_beside_a_pressure_run",
                          {"cmd", "1", "x", "y", "600"},
                          {"pressure", "0", "0"},
                          {std::string("[L2Cache][E][cci_inner][#]") + kRefusal, "result -1"},
                          0},
        // A network namespace of its own does not hide the run: the lock's name is
        // scoped by the namespace, its file by the state directory both share.
        lock_contest_case{"pressure_run_in_another_network_namespace_beside_a_pressure_run",
                          {"cmd", "1", "x", "y", "600"},
                          {"netns", "1", "x", "y", "0"},
                          {std::string("[L2Cache][E][cci_inner][#]") + kRefusal, "[main]cci pressure test fail!"},
                          255},
        lock_contest_case{"pressure_run_beside_a_pressure_run_in_another_network_namespace",
                          {"netns", "1", "x", "y", "600"},
                          {"cmd", "1", "x", "y", "0"},
                          {std::string("[L2Cache][E][cci_inner][#]") + kRefusal, "[main]cci pressure test fail!"},
                          255}),
    lock_contest_name);

// The state directory as a run finds it, made by the test before the run; the run must refuse it
// without writing to the device or into what a link points at.
struct state_dir_case {
    const char *name;
    std::function<bool()> prepare;
};

void PrintTo(const state_dir_case &c, std::ostream *out)
{
    *out << c.name;
}

// Where the links of the cases point: a directory of the test's own, which must stay empty.
constexpr char kLinkTarget[] = "/run/cohprobe-link-target";
const std::string kStateDir = COHPROBE_STATE_DIR;

bool make_dir(const std::string &path, mode_t mode)
{
    // chmod after mkdir: the umask must not decide the case.
    return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0;
}

void remove_state_dir()
{
    (void)unlink(device_lock_file().c_str());
    (void)rmdir(device_lock_file().c_str());
    if (rmdir(kStateDir.c_str()) != 0) {
        (void)unlink(kStateDir.c_str());
    }
    (void)unlink((std::string(kLinkTarget) + "/" + cohprobe::kRunLockFile).c_str());
    (void)rmdir(kLinkTarget);
}

class UnsafeStateDirTest : public DriverTest, public ::testing::WithParamInterface<state_dir_case> {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        remove_state_dir();
    }
    void TearDown() override
    {
        remove_state_dir();
        DriverTest::TearDown();
    }
};

TEST_P(UnsafeStateDirTest, a_pressure_run_refuses_a_state_directory_it_cannot_trust_before_any_write)
{
    ASSERT_TRUE(GetParam().prepare());
    child_result refused = wait_child(command({"1", "x", "y", "0"}), kShortRunLimit);
    EXPECT_TRUE(exited_with(refused, 255)) << refused.output;
    EXPECT_EQ(run_lines(refused.output),
              (std::vector<std::string>{"[L2Cache][E][cci_inner][#]cannot take the device lock: " + kStateDir +
                                            " must be a directory of this user that no other user may enter, "
                                            "holding a plain file " +
                                            cohprobe::kRunLockFile + ", not started",
                                        "[main]cci pressure test fail!"}));
    EXPECT_TRUE(rig::journal().empty());
    EXPECT_TRUE(pins().empty());
    // Nothing was made where a link points.
    struct stat st = {};
    EXPECT_NE(lstat((std::string(kLinkTarget) + "/" + cohprobe::kRunLockFile).c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(
    StateDirs, UnsafeStateDirTest,
    ::testing::Values(
        state_dir_case{"one_that_other_users_may_enter", [] { return make_dir(kStateDir, 0755); }},
        state_dir_case{"one_of_another_user",
                       [] { return make_dir(kStateDir, 0700) && chown(kStateDir.c_str(), 65534, 65534) == 0; }},
        state_dir_case{"a_link_in_its_place",
                       [] { return make_dir(kLinkTarget, 0700) && symlink(kLinkTarget, kStateDir.c_str()) == 0; }},
        state_dir_case{"a_link_in_place_of_the_lock_file",
                       [] {
                           return make_dir(kStateDir, 0700) && make_dir(kLinkTarget, 0700) &&
                                  symlink((std::string(kLinkTarget) + "/" + cohprobe::kRunLockFile).c_str(),
                                          device_lock_file().c_str()) == 0;
                       }}),
    [](const ::testing::TestParamInfo<state_dir_case> &info) { return std::string(info.param.name); });

TEST_F(DriverTest, a_pressure_run_makes_its_state_directory_and_lock_file_for_its_own_user_alone)
{
    remove_state_dir();
    child_result result = wait_child(command({"1", "x", "y", "0"}), kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0)) << result.output;
    struct stat dir = {};
    ASSERT_EQ(lstat(kStateDir.c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(dir.st_uid, geteuid());
    struct stat file = {};
    ASSERT_EQ(lstat(device_lock_file().c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    // The file stays for the next run; its lock ended with the run.
    EXPECT_TRUE(device_lock_free());
}

TEST_F(DriverTest, rt_cohprobe_and_a_single_pair_run_are_not_refused_while_a_pressure_run_holds_the_device)
{
    child_process holder = command({"1", "x", "y", "600"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    // rt_cohprobe's fixed 60 s are not waited out: its monotonic clock steps over most of them.
    child_process rt_run =
        start_child(PRESSURE_HOST_PATH, {"rt", "0", "0"}, monotonic_step_env(60 - kTimeLeftAfterStepS));
    child_result rt = wait_child(rt_run, kMonotonicStepLimitS);
    EXPECT_TRUE(exited_with(rt, 0));
    EXPECT_EQ(lines_by_step_or_prefix(run_lines(rt.output), {}, {"[L2Cache]", "result"}),
              (std::vector<std::string>{"result 0"}));
    EXPECT_EQ(pairs_pinned_by(pins(), rt_run.pid), (std::multiset<std::pair<int, int>>{{0, 4}, {4, 7}, {7, 0}}));
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    child_result single = wait_child(command({"0", a, b, "0"}), kShortRunLimit);
    EXPECT_TRUE(exited_with(single, 0)) << single.output;
    EXPECT_EQ(lines_with(single.output, "[main]"), (std::vector<std::string>{"[main]cci test pass!"}));
    ASSERT_EQ(kill(holder.pid, SIGINT), 0);
    EXPECT_TRUE(killed_by(wait_child(holder, kShortRunLimit), SIGINT));
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, the_pair_processes_of_a_pressure_run_do_not_hold_its_device_lock)
{
    child_process holder = command({"1", "x", "y", "600"});
    ASSERT_TRUE(wait_until([&] { return pins().size() == 6; }, 30)) << "three pairs, each side pinned";
    EXPECT_TRUE(holds_device_lock(holder.pid));
    for (const pin &p : pins()) {
        EXPECT_FALSE(holds_device_lock(p.pid)) << "pair process " << p.pid << " (parent " << p.parent << ")";
    }
    ASSERT_EQ(kill(holder.pid, SIGINT), 0);
    EXPECT_TRUE(killed_by(wait_child(holder, kShortRunLimit), SIGINT));
}

TEST_F(DriverTest, a_run_started_right_after_a_sigkill_of_the_run_holding_the_device_waits_for_no_stale_lock)
{
    child_process killed = command({"1", "x", "y", "600"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    ASSERT_TRUE(wait_until([&] { return pairs_pinned_by(pins(), killed.pid).size() == 3; }, 30));
    ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
    EXPECT_TRUE(killed_by(wait_child(killed, kShortRunLimit), SIGKILL));
    // The lock ends with its holder. Whatever puts the device back after the kill may hold it for
    // that short while; nothing may hold it for longer.
    EXPECT_TRUE(wait_until(device_lock_free, 10));
    child_result next = wait_child(command({"1", "x", "y", "0"}), kShortRunLimit);
    EXPECT_TRUE(exited_with(next, 0)) << next.output;
    EXPECT_TRUE(lines_with(next.output, kRefusal).empty()) << next.output;
    EXPECT_EQ(lines_with(next.output, "[main]"), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    expect_device_put_back(rig::journal(), kPhone);
    // The killed run's pair processes may have outlived it; they are the test's to end here.
    for (const pin &p : pins()) {
        if (p.parent == killed.pid) {
            (void)kill(p.pid, SIGKILL);
        }
    }
}

} // namespace

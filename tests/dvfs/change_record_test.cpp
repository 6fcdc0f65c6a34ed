// The record of a run's changes: a run killed together with its guardian (what a kill of every
// process of the run does) at any write of its start or its end is put back exactly, limits and
// idle states as the run found them, by `cohprobe 1 0 0 0` or by the next run; records that are
// not the library's own are reported and ignored; limits a device had before a run are there after
// it, a list longer than 20 entries included.
//
// The command and its host program run with the driver tests' probe preloaded, which kills the run
// and its guardian at a chosen write. The test is the subreaper of everything the runs start.
#include "common/child_process.h"
#include "common/dvfs_test_support.h"
#include "dvfs/freq_backend.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using cohprobe_test::capture_stdout;
using cohprobe_test::child_process;
using cohprobe_test::lines_with;
using cohprobe_test::start_child;
using cohprobe_test::without_line_numbers;
using namespace dvfs_test;

namespace {

constexpr int kRunLimitS = 90;
constexpr char kDisplaced[] = "/sys/devices/system/cpu/";

// The nodes a run changes, with what they hold: the idle states of every core and the limits of
// every cluster.
using device_state = std::map<std::string, std::string>;

device_state snapshot()
{
    device_state state;
    for (int cpu = 0; cpu < 8; ++cpu) {
        for (int idle = 0; idle < 3; ++idle) {
            std::string node =
                "devices/system/cpu/cpu" + std::to_string(cpu) + "/cpuidle/state" + std::to_string(idle) + "/disable";
            state[node] = rig::read_node(node);
        }
    }
    for (const auto &list : kCpufreqLists) {
        for (const char *limit : {"scaling_min_freq", "scaling_max_freq"}) {
            state[cpufreq_node(list.device, limit)] = rig::read_node(cpufreq_node(list.device, limit));
        }
    }
    return state;
}

bool record_exists()
{
    return access(kChangeRecord, F_OK) == 0;
}

class ChangeRecordTest : public ProcessRigTest {
protected:
    // A device as a person left it: the mid cluster capped below its list's last entry and its
    // minimum at the list's lowest (not its first) entry, and one idle state forbidden.
    static void change_the_device()
    {
        ASSERT_TRUE(rig::set_node(cpufreq_node(4, "scaling_min_freq"), "710400\n"));
        ASSERT_TRUE(rig::set_node(cpufreq_node(4, "scaling_max_freq"), "1574400\n"));
        ASSERT_TRUE(rig::set_node("devices/system/cpu/cpu5/cpuidle/state1/disable", "1\n"));
        ASSERT_TRUE(rig::journal_clear());
    }

    static child_process command(const std::vector<std::string> &args, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> env = {std::string("LD_PRELOAD=") + PAIR_PROBE_PATH};
        env.insert(env.end(), extra.begin(), extra.end());
        return start_child(COHPROBE_COMMAND_PATH, args, env);
    }

    struct finished {
        bool ended = false;
        int status = 0;
        std::string output;
    };

    static finished finish(const child_process &child)
    {
        finished run;
        cohprobe_test::child_result end = cohprobe_test::wait_end(child, kRunLimitS);
        run.ended = end.ended;
        run.status = end.status;
        std::string leftovers;
        EXPECT_TRUE(cohprobe_test::no_descendant_left(30, &leftovers)) << leftovers;
        run.output = cohprobe_test::output_so_far(child);
        (void)unlink(child.output_path.c_str());
        return run;
    }
};

// ---- a run killed with its guardian ----------------------------------------------------------------

// The write at which the run and its guardian die, among the run's writes to the CPU nodes: 24
// idle states off, one pass of 12 locks of 3 writes, then its end: 23 idle states on (the one the
// device had forbidden stays so) and 3 windows of 3 writes.
struct KillPoint {
    int write;
};

class KilledWithGuardianTest : public ChangeRecordTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledWithGuardianTest, a_run_killed_with_its_guardian_at_any_write_is_put_back_exactly_by_the_next_run)
{
    const int write = GetParam().write;
    change_the_device();
    const device_state before = snapshot();
    child_process killed =
        command({"1", "x", "y", "1"}, {"COHPROBE_PROBE_DIE_BY=with_guardian",
                                       "COHPROBE_PROBE_DIE_AT_WRITE=" + std::to_string(write) + ":" + kDisplaced});
    finished dead = finish(killed);
    ASSERT_TRUE(dead.ended && WIFSIGNALED(dead.status) && WTERMSIG(dead.status) == SIGKILL) << dead.output;
    EXPECT_TRUE(lines_with(dead.output, "[dvfs_guardian]").empty()) << "the guardian died with the run";
    ASSERT_TRUE(record_exists()) << "the run and its guardian died before they put the device back";
    struct stat record = {};
    ASSERT_EQ(stat(kChangeRecord, &record), 0);
    EXPECT_EQ(record.st_mode & 07777, 0600u);
    EXPECT_EQ(record.st_uid, geteuid());

    // Repaired by the command's repair on even writes, by a run of a second on odd ones.
    std::vector<std::string> repair_args =
        write % 2 == 0 ? std::vector<std::string>{"1", "0", "0", "0"} : std::vector<std::string>{"1", "x", "y", "1"};
    finished repair = finish(command(repair_args));
    EXPECT_TRUE(repair.ended && WIFEXITED(repair.status) && WEXITSTATUS(repair.status) == 0) << repair.output;
    std::vector<std::string> put_back = lines_with(repair.output, "did not put the device back");
    ASSERT_EQ(put_back.size(), 1u) << repair.output;
    EXPECT_EQ(
        without_line_numbers(put_back[0])
            .rfind("[L2Cache][E][dvfs_record][#]run " + std::to_string(killed.pid) + " did not put the device back: ",
                   0),
        0u)
        << put_back[0];
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(record_exists()) << "the repair's own end removed its record";
}

std::vector<KillPoint> kill_points()
{
    std::vector<KillPoint> points;
    for (int write = 1; write <= 24; ++write) {
        points.push_back({write});
    }
    for (int write = 61; write <= 92; ++write) {
        points.push_back({write});
    }
    return points;
}

INSTANTIATE_TEST_SUITE_P(Writes, KilledWithGuardianTest, ::testing::ValuesIn(kill_points()),
                         [](const auto &info) { return "at_write_" + std::to_string(info.param.write); });

// ---- records that are not the library's own ------------------------------------------------------------

// A record for the 4 + 3 + 1 board that would allow cpu0's idle state 0 and open the mid cluster:
// written to the device, each of its writes would show in the journal.
std::string a_record(const std::string &body)
{
    return "cohprobe changed nodes 1 4242\n" + body + "end\n";
}

const std::string kValidSteps = "w /sys/devices/system/cpu/cpu0/cpuidle/state0/disable 0\n"
                                "d /sys/devices/system/cpu/cpu4/cpufreq\n"
                                "w /sys/devices/system/cpu/cpu4/cpufreq/scaling_max_freq 2419200\n";

struct PlantedCase {
    const char *name;
    std::string text;
    mode_t mode;
    uid_t owner; // 0: root, the test's own user
    bool link;   // the record is a link to a file holding the text
    const char *why;
};

void PrintTo(const PlantedCase &c, std::ostream *out)
{
    *out << c.name;
}

class PlantedRecordTest : public ChangeRecordTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedRecordTest, a_record_that_is_not_the_librarys_own_is_reported_ignored_and_nothing_of_it_written)
{
    const PlantedCase &c = GetParam();
    (void)mkdir(COHPROBE_STATE_DIR, 0700);
    std::string target = c.link ? std::string(COHPROBE_STATE_DIR) + "/elsewhere" : kChangeRecord;
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << c.text;
    }
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    ASSERT_EQ(chown(target.c_str(), c.owner, c.owner), 0);
    if (c.link) {
        ASSERT_EQ(symlink(target.c_str(), kChangeRecord), 0);
    }
    // What the same run writes with no record there.
    std::vector<Write> own_run = idle_writes(kDefaultTopology, "1");
    int32_t result = -1;
    std::string out = capture_stdout([&] { result = dvfs_process_ap(MID_CLUSTER, 0); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(without_line_numbers(out), std::string("[L2Cache][E][dvfs_record][#]record ") + kChangeRecord +
                                             " ignored, nothing of it written: " + c.why + "\n");
    std::vector<Write> writes = journal_writes();
    ASSERT_GE(writes.size(), own_run.size());
    EXPECT_EQ(std::vector<Write>(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(own_run.size())), own_run)
        << "the run's own first writes come first: nothing of the record before them";
    EXPECT_FALSE(record_exists()) << "the run's own record took its place and went with its end";
    (void)unlink(target.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedRecordTest,
    ::testing::Values(
        PlantedCase{"another_users", a_record(kValidSteps), 0600, 1000, false, "another user's"},
        PlantedCase{"readable_by_others", a_record(kValidSteps), 0644, 0, false, "a mode other than 0600"},
        PlantedCase{"a_link", a_record(kValidSteps), 0600, 0, true, "a link"},
        PlantedCase{"a_node_outside_the_allowed_ones", a_record("w /sys/devices/system/cpu/cpu4/online 0\n"), 0600, 0,
                    false, "a node outside the cpufreq limits and idle states of /sys/devices/system/cpu"},
        PlantedCase{"a_path_that_climbs_out",
                    a_record("w /sys/devices/system/cpu/cpu4/../../../../proc/sys/kernel/sysrq 1\n"), 0600, 0, false,
                    "a node outside the cpufreq limits and idle states of /sys/devices/system/cpu"},
        PlantedCase{"a_value_the_node_does_not_list",
                    a_record("w /sys/devices/system/cpu/cpu4/cpufreq/scaling_max_freq 123\n"), 0600, 0, false,
                    "a frequency the policy neither lists nor has in its cpuinfo range"},
        PlantedCase{"an_idle_flag_that_is_no_flag",
                    a_record("w /sys/devices/system/cpu/cpu0/cpuidle/state0/disable 2\n"), 0600, 0, false,
                    "a value an idle state's disable node does not take"},
        PlantedCase{"half_written", a_record(kValidSteps).substr(0, 90), 0600, 0, false, "incomplete"},
        PlantedCase{"not_a_record", "hello\n", 0600, 0, false, "not a record of changed nodes"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ChangeRecordTest, a_record_directory_open_to_others_refuses_the_run_before_any_write)
{
    ASSERT_TRUE(mkdir(COHPROBE_STATE_DIR, 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(chmod(COHPROBE_STATE_DIR, 0755), 0);
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = dvfs_process_ap(ALL_CLUSTER, 0); });
    EXPECT_EQ(result, -1);
    // The device lock, whose file lives in the same directory, is the first to meet it.
    EXPECT_EQ(without_line_numbers(out), std::string("[L2Cache][E][dvfs_process_ap][#]cannot take the device lock: ") +
                                             COHPROBE_STATE_DIR +
                                             " must be a directory of this user that no other user may enter, "
                                             "holding a plain file device.lock, not started\n");
    EXPECT_TRUE(rig::journal().empty());
    ASSERT_EQ(chmod(COHPROBE_STATE_DIR, 0700), 0);
}

// ---- limits as found -------------------------------------------------------------------------------

TEST_F(ChangeRecordTest, a_capped_policy_is_put_back_capped_and_a_forbidden_state_forbidden)
{
    change_the_device();
    const device_state before = snapshot();
    int32_t result = -1;
    EXPECT_EQ(capture_stdout([&] { result = dvfs_process_ap(ALL_CLUSTER, 0); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(snapshot(), before);
    std::vector<Write> writes = journal_writes();
    ASSERT_GE(writes.size(), 3u);
    // The end's last window is the big cluster's; the mid cluster's is before it, as found.
    std::vector<Write> mid = window(Backend::cpufreq, 4, 710400, 1574400);
    EXPECT_EQ(std::vector<Write>(writes.end() - 6, writes.end() - 3), mid);
    EXPECT_FALSE(record_exists());
}

// 25 frequencies from 300000 up in steps of 100000: the 20th is 2200000, the 25th 2700000.
std::string long_list()
{
    std::string text;
    for (int i = 0; i < 25; ++i) {
        text += std::to_string(300000 + i * 100000) + " ";
    }
    return text + "\n";
}

TEST_F(ChangeRecordTest, a_list_of_25_entries_is_put_back_to_its_25th_by_a_run_a_repair_and_a_host_restore)
{
    ASSERT_TRUE(rig::set_node(cpufreq_node(4, "scaling_available_frequencies"), long_list()));
    ASSERT_TRUE(rig::set_node(cpufreq_node(4, "scaling_min_freq"), "300000\n"));
    ASSERT_TRUE(rig::set_node(cpufreq_node(4, "scaling_max_freq"), "2700000\n"));
    ASSERT_TRUE(rig::set_node(cpufreq_node(4, "cpuinfo_max_freq"), "2700000\n"));
    const std::string mid_max = cpufreq_node(4, "scaling_max_freq");
    {
        SCOPED_TRACE("a run");
        int32_t result = -1;
        (void)capture_stdout([&] { result = dvfs_process_ap(MID_CLUSTER, 0); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(rig::read_node(mid_max), "2700000\n");
    }
    {
        SCOPED_TRACE("a host restore after a lock");
        ASSERT_TRUE(rig::set_node(mid_max, "2200000\n"));
        int32_t result = -1;
        (void)capture_stdout([&] { result = restore_freq(); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(rig::read_node(mid_max), "2700000\n");
    }
    {
        SCOPED_TRACE("the command's repair");
        ASSERT_TRUE(rig::set_node(mid_max, "2200000\n"));
        finished repair = finish(command({"1", "0", "0", "0"}));
        EXPECT_TRUE(repair.ended && WIFEXITED(repair.status) && WEXITSTATUS(repair.status) == 0) << repair.output;
        EXPECT_EQ(rig::read_node(mid_max), "2700000\n");
    }
}

} // namespace

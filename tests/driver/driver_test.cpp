// The cohprobe command and the library's multi-pair entries end to end: the real programs run
// inside the rig on fixture boards, watched through their standard output, exit status, the
// platform log, the write journal of the emulated sysfs and a preloaded probe that records where
// every pair process pinned itself (and can damage or stall a pair from outside), and another that
// steps a run's clocks.
#include "base/run_lock.h"
#include "common/board_files.h"
#include "common/child_process.h"
#include "common/device_lock.h"
#include "common/stdout_capture.h"
#include "common/sysfs_paths.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using cohprobe_test::child_process;
using cohprobe_test::child_result;
using cohprobe_test::cpufreq_node;
using cohprobe_test::devfreq_node;
using cohprobe_test::idle_node;
using cohprobe_test::split_lines;
using cohprobe_test::start_child;
using cohprobe_test::wait_child;
using cohprobe_test::wait_until;
using cohprobe_test::without_line_numbers;

using namespace driver_test;

namespace {

// Generous limits: a run of N seconds needs N plus its sweep pass and its teardown.
constexpr int kShortRunLimit = 90;

const std::vector<std::string> kUsage = {
    "usage: cohprobe [pressure] [cpux] [cpuy] [runtime]",
    "[pressure] - 0:off 1:on",
    "[cpux]     - 0~3",
    "[cpuy]     - 4~7",
    "[runtime] -  How many seconds the test should run.",
    "",
    "When pressure is 1, cpux and cpuy has no usage.",
};

// ---- command line -------------------------------------------------------------------------------

TEST_F(DriverTest, a_wrong_argument_count_prints_the_six_usage_lines_and_exits_255_without_touching_sysfs)
{
    std::string usage;
    for (const std::string &line : kUsage) {
        usage += line + "\n";
    }
    const std::vector<std::vector<std::string>> counts = {{}, {"0", "0", "4"}, {"0", "0", "4", "10", "extra"}};
    for (const auto &args : counts) {
        child_result result = wait_child(command(args), kShortRunLimit);
        EXPECT_TRUE(exited_with(result, 255)) << args.size() << " arguments";
        EXPECT_EQ(result.output, usage) << args.size() << " arguments";
    }
    EXPECT_TRUE(rig::journal().empty());
    EXPECT_TRUE(pins().empty());
    EXPECT_TRUE(rig::log_records().empty());
}

TEST_F(DriverTest, a_single_pair_run_on_two_allowed_cpus_prints_discovery_then_the_pass_line)
{
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    child_process child = command({"0", a, b, "1"});
    // While it runs, the kernel holds each process on its own CPU. The probe logs a pinning just
    // before it is made, hence the wait.
    std::string main_cpus;
    std::string sub_cpus;
    bool pinned = wait_until(
        [&] {
            pid_t sub = -1;
            for (const pin &p : pins()) {
                if (p.parent == child.pid) {
                    sub = p.pid;
                }
            }
            // The last reading of each is kept for the message: the processes end with the run.
            std::string main_now = cohprobe_test::cpus_allowed_list(child.pid);
            std::string sub_now = sub > 0 ? cohprobe_test::cpus_allowed_list(sub) : "";
            main_cpus = main_now.empty() ? main_cpus : main_now;
            sub_cpus = sub_now.empty() ? sub_cpus : sub_now;
            return main_now == a && sub_now == b;
        },
        10);
    EXPECT_TRUE(pinned) << "command's process on " << main_cpus << ", its sub process on " << sub_cpus;
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(without_line_numbers(result.output), discovery_lines_4_3_1() + "[main]cci test pass!\n");
    // The command's own process took cpux, its sub process cpuy; nothing was written to sysfs.
    EXPECT_EQ(pair_pinned_in(pins(), child.pid), std::make_pair(std::stoi(a), std::stoi(b)));
    EXPECT_TRUE(rig::journal().empty());
    // The result line is not a report: the platform log holds discovery's records only.
    for (const auto &record : rig::log_records()) {
        EXPECT_NE(record.message.find("print_topo_and_cci_info"), std::string::npos) << record.message;
    }
}

TEST_F(DriverTest, a_single_pair_run_whose_buffer_is_damaged_prints_its_failure_then_the_fail_line)
{
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    child_process child = command({"0", a, b, "5"}, {"COHPROBE_PROBE_CORRUPT=" + a});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    auto lines = split_lines(without_line_numbers(result.output));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[main]cci test fail!");
    EXPECT_EQ(lines_with(result.output, "[cmp_global_mem]").size(), 1u) << result.output;
    auto failed = lines_with(result.output, "CCI single test FAILED");
    ASSERT_EQ(failed.size(), 1u) << result.output;
    EXPECT_NE(failed[0].find("cpu_pair:" + a + "," + b + ". Fail step:2."), std::string::npos) << failed[0];

    // Per process: the sub process saw the damage, the command's own process reported the cycle.
    pid_t sub = -1;
    for (const pin &p : pins()) {
        if (p.parent == child.pid) {
            sub = p.pid;
        }
    }
    bool saw_compare = false;
    bool saw_failed = false;
    for (const auto &record : rig::log_records()) {
        if (record.message.find("[cmp_global_mem]") != std::string::npos) {
            saw_compare = true;
            EXPECT_EQ(record.pid, sub);
        }
        if (record.message.find("CCI single test FAILED") != std::string::npos) {
            saw_failed = true;
            EXPECT_EQ(record.pid, child.pid);
        }
    }
    EXPECT_TRUE(saw_compare);
    EXPECT_TRUE(saw_failed);
}

// ---- pairs that cannot be pinned ----------------------------------------------------------------

// The lines of a single pair run that come from the pair test and the command's result line.
std::vector<std::string> pair_test_lines(const std::string &output)
{
    return lines_by_step_or_prefix(run_lines(output), {"cci_main", "initialize_cci_main", "cci_process_sub"},
                                   {"[main]"});
}

constexpr char kAffinityWarning[] = "WARNING: Could not set CPU Affinity, continuing...";

struct unpinnable_case {
    const char *name;
    int cpux;
    int cpuy;
    // What makes the CPU unusable: the board's online node of this CPU reads 0, or the run's
    // cpuset (the board CPUs it allows) leaves it out.
    int offline_cpu;
    const char *cpuset;
    // Which side warns: true for the command's own process, false for its sub process.
    bool main_warns;
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const unpinnable_case &c, std::ostream *out)
{
    *out << c.name;
}

class UnpinnablePair : public DriverTest, public ::testing::WithParamInterface<unpinnable_case> {};

// A side that runs elsewhere than the pair names tests nothing of that pair. The command's own
// process fails before it makes anything; a sub process that cannot pin itself ends, and the
// command's process notices that in the first cycle.
TEST_P(UnpinnablePair, warns_on_its_side_and_the_single_pair_run_fails)
{
    const unpinnable_case &c = GetParam();
    if (c.offline_cpu >= 0) {
        std::string node = "devices/system/cpu/cpu" + std::to_string(c.offline_cpu) + "/online";
        ASSERT_TRUE(rig::set_node(node, "0\n")) << rig::last_error();
    }
    std::vector<std::string> env;
    if (c.cpuset != nullptr) {
        env.push_back(std::string("RIG_CPUSET=") + c.cpuset);
    }
    child_process child = command({"0", std::to_string(c.cpux), std::to_string(c.cpuy), "2"}, env);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255)) << result.output;
    std::vector<std::string> lines = pair_test_lines(result.output);
    std::string pair = "cpu_pair:" + std::to_string(c.cpux) + "," + std::to_string(c.cpuy);
    if (c.main_warns) {
        EXPECT_EQ(lines,
                  (std::vector<std::string>{std::string("[L2Cache][E][initialize_cci_main][#]") + kAffinityWarning,
                                            "[main]cci test fail!"}))
            << result.output;
        // The command's process asked for its CPU, and no sub process was started.
        std::vector<pin> pins = this->pins();
        ASSERT_EQ(pins.size(), 1u);
        EXPECT_EQ(pins[0].pid, child.pid);
        EXPECT_EQ(pins[0].cpu, c.cpux);
    } else {
        ASSERT_EQ(lines.size(), 4u) << result.output;
        EXPECT_EQ(lines[0], std::string("[L2Cache][E][cci_process_sub][#]") + kAffinityWarning);
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[L2Cache\]\[E\]\[cci_main\]\[#\]sub process \d+ of )" +
                                                          pair + " exited in cycle 1, status: 255")))
            << lines[1];
        EXPECT_TRUE(
            std::regex_match(lines[2], std::regex(R"(\[L2Cache\]\[E\]\[cci_main\]\[#\]CCI single test FAILED\. )"
                                                  R"(actually: \d+ sec \d+ usec\. )" +
                                                  pair + R"(\. Fail step:0\.)")))
            << lines[2];
        EXPECT_EQ(lines[3], "[main]cci test fail!");
        EXPECT_EQ(pair_pinned_in(pins(), child.pid), std::make_pair(c.cpux, c.cpuy));
    }
    EXPECT_TRUE(rig::journal().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pinning, UnpinnablePair,
    ::testing::Values(unpinnable_case{"absent_cpu_on_the_sub_side", 0, 99, -1, nullptr, false},
                      unpinnable_case{"absent_cpu_on_the_main_side", 99, 0, -1, nullptr, true},
                      unpinnable_case{"offline_cpu_on_the_sub_side", 1, 5, 5, nullptr, false},
                      unpinnable_case{"offline_cpu_on_the_main_side", 5, 1, 5, nullptr, true},
                      unpinnable_case{"cpu_outside_the_cpuset_on_the_sub_side", 0, 6, -1, "0-3", false},
                      unpinnable_case{"cpu_outside_the_cpuset_on_the_main_side", 6, 0, -1, "0-3", true}),
    [](const ::testing::TestParamInfo<unpinnable_case> &info) { return std::string(info.param.name); });

TEST_F(DriverTest, one_cpu_named_twice_is_refused_before_anything_starts)
{
    child_process child = command({"0", "3", "3", "1"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255)) << result.output;
    EXPECT_EQ(pair_test_lines(result.output),
              (std::vector<std::string>{
                  "[L2Cache][E][cci_main][#]cpu_pair:3,3 names one CPU twice: a pair test needs two CPUs",
                  "[main]cci test fail!"}));
    EXPECT_TRUE(pins().empty()) << "nothing was pinned";
    EXPECT_TRUE(cohprobe_test::segment_creators().empty()) << "no segment was made";
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(DriverTest, a_pressure_run_with_pairs_on_a_cpu_outside_the_cpuset_fails_those_pairs_and_puts_the_device_back)
{
    // The phone's pairs are (0, 4), (4, 7) and (7, 0): without CPU 7, the second pair's sub process
    // and the third pair's own process cannot be pinned; the first pair runs as usual.
    child_process child = command({"1", "x", "y", "1"}, {"RIG_CPUSET=0-6"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255)) << result.output;
    // The pair processes print side by side: their lines are compared as a set.
    std::vector<std::string> warnings = lines_with(result.output, kAffinityWarning);
    EXPECT_EQ(std::multiset<std::string>(warnings.begin(), warnings.end()),
              (std::multiset<std::string>{std::string("[L2Cache][E][cci_process_sub][#]") + kAffinityWarning,
                                          std::string("[L2Cache][E][initialize_cci_main][#]") + kAffinityWarning}))
        << result.output;
    std::vector<std::string> ended = lines_with(result.output, "exited in cycle");
    ASSERT_EQ(ended.size(), 1u) << result.output;
    EXPECT_TRUE(std::regex_match(
        ended[0],
        std::regex(
            R"(\[L2Cache\]\[E\]\[cci_main\]\[#\]sub process \d+ of cpu_pair:4,7 exited in cycle 1, status: 255)")))
        << ended[0];
    EXPECT_EQ(lines_with(result.output, "end error"),
              (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]process2 end error",
                                        "[L2Cache][E][wait_child_process][#]process3 end error"}));
    std::vector<std::string> lines = run_lines(result.output);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[L2Cache][E][cci_inner][#]CCI pressure test FAIL");
    EXPECT_EQ(lines.back(), "[main]cci pressure test fail!");
    // All three pairs were started and asked for their CPUs; the sweep ran and was undone.
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}, {4, 7}, {7, INT_MIN}}));
    auto journal = rig::journal();
    expect_swept(journal, kPhone);
    expect_device_put_back(journal, kPhone);
}

// ---- a wall clock that steps under a run ------------------------------------------------------

struct clock_step_case {
    const char *name;
    int step_s; // how far the wall clock moves, 1.5 s into the run
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const clock_step_case &c, std::ostream *out)
{
    *out << c.name;
}

// Runs under a wall clock that moves 1.5 s into the run.
class SteppedClockTest : public DriverTest {
protected:
    static constexpr int kRuntimeS = 3;
    static constexpr int kStepAfterMs = 1500;
    static constexpr int kLimitS = 40;

    child_process stepped_command(const std::vector<std::string> &args, int step_s)
    {
        return start_child(COHPROBE_COMMAND_PATH, args,
                           {std::string("LD_PRELOAD=") + PAIR_PROBE_PATH + ":" + CLOCK_STEP_PROBE_PATH,
                            "COHPROBE_PROBE_LOG=" + pin_log_,
                            "COHPROBE_CLOCK_STEP=" + std::to_string(step_s) + "@" + std::to_string(kStepAfterMs),
                            "COHPROBE_CLOCK_ENDS=" + ends_log()});
    }
};

// An hour either way: set back, a run measured on the wall clock would go on for an hour (and
// its pairs be killed as hung); set forward, it would end at the step.
class WallClockStep : public SteppedClockTest, public ::testing::WithParamInterface<clock_step_case> {};

TEST_P(WallClockStep, leaves_the_run_time_of_a_single_pair_run_as_asked)
{
    int64_t started_ns = monotonic_ns();
    child_process child = stepped_command({"0", "0", "1", std::to_string(kRuntimeS)}, GetParam().step_s);
    child_result result = wait_child(child, kLimitS);
    int64_t took_ns = monotonic_ns() - started_ns;
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci test pass!"}));
    EXPECT_GE(took_ns, kRuntimeS * 1000000000LL) << "the pair test ended before its time";
    // The sub process is stopped only after the last cycle.
    pid_t sub = -1;
    for (const pin &p : pins()) {
        sub = p.parent == child.pid ? p.pid : sub;
    }
    std::map<pid_t, int64_t> ended = ends();
    ASSERT_EQ(ended.count(sub), 1u) << "sub process " << sub;
    EXPECT_GE(ended[sub], kRuntimeS * 1000);
}

TEST_P(WallClockStep, leaves_the_run_time_of_every_pair_and_of_the_sweep_of_a_pressure_run_as_asked)
{
    child_process child = stepped_command({"1", "x", "y", std::to_string(kRuntimeS)}, GetParam().step_s);
    child_result result = wait_child(child, kLimitS);
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    // Each pair process ended by itself after its whole run time, none killed as overdue.
    EXPECT_EQ(expect_pinned_children_ended_after(child.pid, kRuntimeS * 1000), 3u);
    // The sweep went on for the whole run time too, and was undone.
    auto journal = rig::journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_GE(static_cast<int64_t>(journal.back().mono_ns - journal.front().mono_ns), kRuntimeS * 1000000000LL);
    expect_device_put_back(journal, kPhone);
}

TEST_F(SteppedClockTest, a_wall_clock_set_forward_makes_no_pair_of_a_pressure_run_overdue)
{
    // Without cpufreq the sweep only sleeps its time, so the run is waiting for its pairs while
    // they do their last cycles: a deadline on the wall clock would be an hour past by then.
    use_board({"board_no_cpufreq", 8, {}});
    child_process child = stepped_command({"1", "x", "y", std::to_string(kRuntimeS)}, 3600);
    child_result result = wait_child(child, kLimitS);
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_TRUE(lines_with(result.output, "still running").empty()) << result.output;
    EXPECT_EQ(lines_with(result.output, "[main]"), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    EXPECT_FALSE(pairs_pinned_by(pins(), child.pid).empty());
}

INSTANTIATE_TEST_SUITE_P(Clock, WallClockStep,
                         ::testing::Values(clock_step_case{"an_hour_back", -3600},
                                           clock_step_case{"an_hour_forward", 3600}),
                         [](const ::testing::TestParamInfo<clock_step_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(DriverTest, the_pressure_argument_is_read_as_a_number)
{
    // "abc" reads as 0: the single-pair test, which writes nothing.
    child_result single = wait_child(command({"abc", "0", "1", "0"}), kShortRunLimit);
    EXPECT_TRUE(exited_with(single, 0));
    EXPECT_EQ(run_lines(single.output), (std::vector<std::string>{"[main]cci test pass!"}));
    EXPECT_TRUE(rig::journal().empty());

    // 2 is not 0: the pressure run, with its sweep.
    child_result pressure = wait_child(command({"2", "x", "y", "0"}), kShortRunLimit);
    EXPECT_TRUE(exited_with(pressure, 0));
    EXPECT_EQ(run_lines(pressure.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    auto journal = rig::journal();
    expect_swept(journal, kPhone);
    expect_device_put_back(journal, kPhone);
}

// ---- pressure runs ------------------------------------------------------------------------------

TEST_F(DriverTest, a_pressure_run_on_the_4_3_1_phone_tests_the_three_derived_pairs_beside_the_sweep)
{
    child_process child = command({"1", "x", "y", "1"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}, {4, 7}, {7, 0}}));
    auto journal = rig::journal();
    // Every idle state goes off before the first lock.
    size_t first_lock = journal.size();
    for (size_t i = 0; i < journal.size(); ++i) {
        if (journal[i].path.find("cpufreq") != std::string::npos) {
            first_lock = i;
            break;
        }
    }
    ASSERT_EQ(first_lock, 24u) << "8 CPUs x 3 idle states before the sweep";
    expect_swept(journal, kPhone);
    expect_device_put_back(journal, kPhone);
}

TEST_F(DriverTest, a_pressure_run_on_the_4_4_board_tests_its_one_pair)
{
    use_board(kFourFour);
    child_process child = command({"1", "x", "y", "1"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}}));
    auto journal = rig::journal();
    expect_swept(journal, kFourFour);
    expect_device_put_back(journal, kFourFour);
}

// A board laid out as current kernels lay it out, and what its pressure run covers.
struct current_kernel_case {
    board b;
    std::multiset<std::pair<int, int>> pairs;
    std::set<std::string> policies;
};

TEST_F(DriverTest, a_pressure_run_on_a_current_kernels_layout_tests_the_pairs_of_its_clusters_and_sweeps_their_policies)
{
    const current_kernel_case cases[] = {
        // One package: the clusters come from cluster_id, each with its own policy.
        {kPhoneClusters, {{0, 4}, {4, 7}, {7, 0}}, {"policy0", "policy4", "policy7"}},
        // The sockets split the CPUs: they are the clusters, whatever cluster_id says inside them.
        {kSocketsClusters, {{0, 4}}, {"policy0", "policy4"}},
    };
    for (const current_kernel_case &c : cases) {
        SCOPED_TRACE(c.b.name);
        use_board(c.b);
        child_process child = command({"1", "x", "y", "1"});
        child_result result = wait_child(child, kShortRunLimit);
        EXPECT_TRUE(exited_with(result, 0)) << result.output;
        EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
        std::string discovery;
        for (const std::string &line : lines_with(result.output, "[print_topo_and_cci_info]")) {
            discovery += line + "\n";
        }
        EXPECT_EQ(discovery, cohprobe_test::expected_discovery(c.b.name));
        EXPECT_EQ(pairs_pinned_by(pins(), child.pid), c.pairs);
        auto journal = rig::journal();
        EXPECT_EQ(policies_written(journal), c.policies);
        expect_swept(journal, c.b);
        expect_device_put_back(journal, c.b);
    }
}

TEST_F(DriverTest, a_pressure_run_longer_than_one_pass_repeats_whole_passes_until_its_time_is_over_then_puts_back)
{
    // A pass over the phone's three clusters is twelve locks of 200 ms each, 2.4 s: a run of 3 s
    // asks for more than one.
    constexpr int64_t kRuntimeS = 3;
    constexpr int64_t kNsPerS = 1000000000;
    constexpr size_t kIdleWrites = 24; // 8 CPUs x 3 idle states
    child_process child = command({"1", "x", "y", std::to_string(kRuntimeS)});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    auto journal = rig::journal();
    ASSERT_GT(journal.size(), 2 * kIdleWrites);
    for (size_t i = 0; i < kIdleWrites; ++i) {
        ASSERT_NE(journal[i].path.find("/cpuidle/"), std::string::npos) << i << " " << journal[i].path;
    }
    // The sweep lies between the last idle state switched off and the first switched on again.
    size_t idle_on = kIdleWrites;
    while (idle_on < journal.size() && journal[idle_on].path.find("/cpuidle/") == std::string::npos) {
        ++idle_on;
    }
    ASSERT_LT(idle_on, journal.size());

    // One pass: each cluster in turn locked at its lowest, highest, highest and lowest value.
    using lock_list = std::vector<std::pair<std::string, std::string>>;
    lock_list pass;
    for (int first_cpu : kPhone.cluster_first_cpus) {
        frequency_range range = cpufreq_range(first_cpu);
        for (const std::string &value : {range.lowest, range.highest, range.highest, range.lowest}) {
            pass.emplace_back(cpufreq_node(first_cpu, "scaling_min_freq"), value);
        }
    }
    lock_list locks;
    std::vector<int64_t> lock_ns;
    for (size_t i = kIdleWrites; i < idle_on; ++i) {
        if (journal[i].path.find("/scaling_min_freq") != std::string::npos) {
            locks.emplace_back(journal[i].path, journal[i].bytes);
            lock_ns.push_back(static_cast<int64_t>(journal[i].mono_ns));
        }
    }
    ASSERT_FALSE(locks.empty());
    ASSERT_EQ(locks.size() % pass.size(), 0u) << "the sweep stopped inside a pass";
    const size_t passes = locks.size() / pass.size();
    for (size_t k = 0; k < passes; ++k) {
        auto first = locks.begin() + static_cast<std::ptrdiff_t>(k * pass.size());
        EXPECT_EQ(lock_list(first, first + static_cast<std::ptrdiff_t>(pass.size())), pass) << "pass " << k + 1;
    }
    // The clock starts once the idle states are off and is read after each pass. Every pass but
    // the last ended before the run time was over, so one more began; the idle states came back
    // only after it was.
    const auto idle_off_ns = static_cast<int64_t>(journal[kIdleWrites - 1].mono_ns);
    const auto sweep_start_ns = static_cast<int64_t>(journal[kIdleWrites].mono_ns);
    for (size_t k = 0; k + 1 < passes; ++k) {
        EXPECT_LT(lock_ns[(k + 1) * pass.size() - 1] - sweep_start_ns, kRuntimeS * kNsPerS) << "pass " << k + 1;
    }
    EXPECT_GE(static_cast<int64_t>(journal[idle_on].mono_ns) - idle_off_ns, kRuntimeS * kNsPerS) << passes << " passes";
    expect_device_put_back(journal, kPhone);
}

TEST_F(DriverTest, a_pressure_run_without_cpufreq_sleeps_its_time_and_passes_without_writing)
{
    ASSERT_TRUE(rig::load_fixture("board_no_cpufreq"));
    ASSERT_TRUE(rig::journal_clear());
    child_process child = command({"1", "x", "y", "1"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    auto lines = run_lines(result.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[main]cci pressure test pass!");
    EXPECT_EQ(lines_with(result.output, "cpufreq is not enabled. Exit dvfs process!").size(), 1u) << result.output;
    EXPECT_FALSE(pairs_pinned_by(pins(), child.pid).empty());
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(DriverTest, one_failing_pair_is_named_by_its_1_based_number_and_fails_the_run)
{
    // The pair whose main side is CPU 4 is the second pair (4, 7).
    child_process child = command({"1", "x", "y", "1"}, {"COHPROBE_PROBE_CORRUPT=4"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    auto failed = lines_with(result.output, "CCI single test FAILED");
    ASSERT_EQ(failed.size(), 1u) << result.output;
    EXPECT_NE(failed[0].find("cpu_pair:4,7."), std::string::npos) << failed[0];

    // The command's own lines, in order, from its own log records.
    std::vector<std::string> own;
    for (const auto &record : rig::log_records()) {
        if (record.pid == child.pid && record.message.find("[cohprobe_pressure:") == 0) {
            std::string line = without_line_numbers(record.message.substr(record.message.find("[L2Cache]")));
            line.erase(line.find_last_not_of('\n') + 1);
            own.push_back(line);
        }
    }
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]process2 end error",
                                             "[L2Cache][E][cci_inner][#]CCI pressure test FAIL"}));
    auto lines = run_lines(result.output);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]process2 end error",
                                        "[L2Cache][E][cci_inner][#]CCI pressure test FAIL",
                                        "[main]cci pressure test fail!"}));
    // The sweep still ran its course and put the device back.
    expect_device_put_back(rig::journal(), kPhone);
}

// A pair that was never tested, or whose result is unknown, fails the run like a pair that failed.
TEST_F(DriverTest, a_pair_whose_process_could_not_be_created_fails_the_run_while_the_others_run)
{
    // The command's second fork is the one of the second pair (4, 7).
    child_process child = command({"1", "x", "y", "1"}, {"COHPROBE_PROBE_FAIL_FORK=2"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}, {7, 0}}));
    EXPECT_TRUE(lines_with(result.output, "end error").empty()) << result.output;
    std::vector<std::string> own =
        lines_by_step_or_prefix(run_lines(result.output), {"cci_inner", "wait_child_process"}, {"[main]"});
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][cci_inner][#]create process 2 failed",
                                             "[L2Cache][E][cci_inner][#]CCI pressure test FAIL",
                                             "[main]cci pressure test fail!"}));
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, a_pair_whose_end_could_not_be_read_fails_the_run)
{
    // waitpid reaps the third pair (7, 0), which passed, but reports an error for it.
    child_process child = command({"1", "x", "y", "1"}, {"COHPROBE_PROBE_FAIL_WAITPID=3"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}, {4, 7}, {7, 0}}));
    auto lines = run_lines(result.output);
    ASSERT_GE(lines.size(), 3u) << result.output;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]waitpid3 some error occurred",
                                        "[L2Cache][E][cci_inner][#]CCI pressure test FAIL",
                                        "[main]cci pressure test fail!"}));
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, a_failing_sweep_alone_gives_only_the_fail_line_of_the_run)
{
    // Once the sweep is under way the little cluster loses its cpufreq directory: its locks and
    // its restore fail, so the sweep returns -1 while every pair passes.
    child_process child = command({"1", "x", "y", "1"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    ASSERT_TRUE(rig::remove_node("/sys/devices/system/cpu/cpu0/cpufreq"));
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    EXPECT_TRUE(lines_with(result.output, "end error").empty()) << result.output;
    std::vector<std::string> own =
        lines_by_step_or_prefix(split_lines(without_line_numbers(result.output)), {"wait_child_process", "cci_inner"});
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][cci_inner][#]CCI pressure test FAIL"}));
    auto all = split_lines(result.output);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "[main]cci pressure test fail!");
}

TEST_F(DriverTest, a_pressure_run_by_a_user_who_may_not_write_the_nodes_fails_at_its_first_write_and_changes_nothing)
{
    ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpu*/cpuidle/state*/disable"));
    ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpufreq/policy*/scaling_m*_freq"));
    child_process child = command({"1", "x", "y", "0"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255)) << result.output;
    EXPECT_EQ(lines_with(result.output, "refused"),
              (std::vector<std::string>{"[L2Cache][E][switch_cpuidle][#]write of 1 to "
                                        "/sys/devices/system/cpu/cpu0/cpuidle/state0/disable refused, errno 13; the "
                                        "run ends here, what it changed is put back"}))
        << result.output;
    EXPECT_EQ(lines_with(result.output, "open fail errno 13").size(), 1u) << result.output;
    EXPECT_TRUE(rig::journal().empty()) << "no node took a write";
    ASSERT_FALSE(split_lines(result.output).empty());
    EXPECT_EQ(split_lines(result.output).back(), "[main]cci pressure test fail!");
}

bool set_cpus_online(const std::vector<int> &cpus, bool online)
{
    for (int cpu : cpus) {
        if (!rig::hotplug(cpu, online)) {
            return false;
        }
    }
    return true;
}

TEST_F(DriverTest, a_cluster_that_goes_offline_during_the_sweep_fails_the_run_and_cohprobe_1_0_0_0_puts_it_back_later)
{
    const std::vector<int> mid = {4, 5, 6};
    const std::string mid_min = cpufreq_node(4, "scaling_min_freq");
    const std::string mid_max = cpufreq_node(4, "scaling_max_freq");
    frequency_range range = cpufreq_range(4);
    child_process child = command({"1", "x", "y", "0"});
    // The mid cluster goes offline once its first lock has landed.
    ASSERT_TRUE(wait_until([&] { return writes_to(rig::journal(), mid_max).size() >= 2; }, 30));
    ASSERT_TRUE(set_cpus_online(mid, false)) << rig::last_error();
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255)) << result.output;
    std::vector<std::string> counted = lines_with(result.output, "writes of the sweep refused");
    ASSERT_EQ(counted.size(), 1u) << result.output;
    EXPECT_EQ(counted[0].rfind("[L2Cache][E][traverse_freq][#]cluster1: ", 0), 0u) << counted[0];
    EXPECT_NE(counted[0].find(" with errno 16"), std::string::npos) << counted[0];
    const std::string words = " refused, errno 16; once the cluster is back, run cohprobe 1 0 0 0";
    EXPECT_EQ(lines_with(result.output, words),
              (std::vector<std::string>{"[L2Cache][E][restore_freq_inner][#]write of " + range.lowest +
                                            " to /sys/devices/system/cpu/cpu4/cpufreq/scaling_min_freq" + words,
                                        "[L2Cache][E][restore_freq_inner][#]write of " + range.highest +
                                            " to /sys/devices/system/cpu/cpu4/cpufreq/scaling_max_freq" + words}))
        << result.output;
    ASSERT_FALSE(split_lines(result.output).empty());
    EXPECT_EQ(split_lines(result.output).back(), "[main]cci pressure test fail!");

    // Back online, the cluster is still locked; the short run the line names puts it back.
    ASSERT_TRUE(set_cpus_online(mid, true)) << rig::last_error();
    EXPECT_EQ(rig::read_node(mid_min), rig::read_node(mid_max));
    ASSERT_TRUE(rig::journal_clear());
    child_process repair = command({"1", "0", "0", "0"});
    child_result repaired = wait_child(repair, kShortRunLimit);
    EXPECT_TRUE(exited_with(repaired, 0)) << repaired.output;
    EXPECT_EQ(rig::read_node(mid_min), range.lowest + "\n");
    EXPECT_EQ(rig::read_node(mid_max), range.highest + "\n");
    // The failed run's record is still there, its end not taken whole: the repair puts it back
    // first, then runs and puts back what it found.
    EXPECT_EQ(lines_with(repaired.output, "did not put the device back").size(), 1u) << repaired.output;
    auto journal = rig::journal();
    auto own = std::find_if(journal.begin(), journal.end(), [](const rig::JournalEntry &entry) {
        return entry.path.find("/cpuidle/") != std::string::npos && entry.bytes == "1";
    });
    expect_device_put_back({own, journal.end()}, kPhone);
}

TEST_F(DriverTest, a_host_g_index_of_1_runs_pairs_2_and_3_only_and_numbers_them_so)
{
    // The pair whose main side is CPU 7 is the third pair (7, 0).
    child_process child = host({"pressure", "1", "1"}, {"COHPROBE_PROBE_CORRUPT=7"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{4, 7}, {7, 0}}));
    auto lines = run_lines(result.output);
    std::vector<std::string> own = lines_by_step_or_prefix(lines, {"wait_child_process", "cci_inner"}, {"result"});
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]process3 end error",
                                             "[L2Cache][E][cci_inner][#]CCI pressure test FAIL", "result -1"}));
}

TEST_F(DriverTest,
       a_host_g_index_that_is_negative_or_past_the_last_pair_selects_no_pair_and_is_refused_before_any_write)
{
    // Compared as unsigned, -1 is past every pair: it must not count as pair 1.
    for (const char *index : {"-1", "3"}) {
        SCOPED_TRACE(std::string("g_index ") + index);
        ASSERT_TRUE(rig::journal_clear());
        child_process child = host({"pressure", index, "0"});
        child_result result = wait_child(child, kShortRunLimit);
        EXPECT_TRUE(exited_with(result, 0));
        EXPECT_EQ(lines_by_step_or_prefix(run_lines(result.output), {}, {"result", "[L2Cache]"}),
                  (std::vector<std::string>{"[L2Cache][E][cci_inner][#]no cci pair to run (g_index " +
                                                std::string(index) + ", cci_pair_num 3), not started",
                                            "result -1"}));
        EXPECT_TRUE(pairs_pinned_by(pins(), child.pid).empty());
        EXPECT_TRUE(rig::journal().empty());
    }
}

TEST_F(DriverTest, rt_cohprobe_runs_the_pairs_without_a_sweep_and_reports_its_own_failure)
{
    child_process child = host({"rt", "0", "0"}, {"COHPROBE_PROBE_CORRUPT=all"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}, {4, 7}, {7, 0}}));
    std::vector<std::string> own = lines_by_step_or_prefix(
        run_lines(result.output), {"wait_child_process", "cci_inner", "rt_cohprobe"}, {"result"});
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]process1 end error",
                                             "[L2Cache][E][wait_child_process][#]process2 end error",
                                             "[L2Cache][E][wait_child_process][#]process3 end error",
                                             "[L2Cache][E][cci_inner][#]CCI pressure test FAIL",
                                             "[L2Cache][E][rt_cohprobe][#]cci pressure test fail!", "result -1"}));
    EXPECT_TRUE(rig::journal().empty());
}

// What a run hands its pair tests as their run time, read from the probe standing in for them.
struct handed_runtime_case {
    const char *name;
    bool through_host; // the host program, else the command
    std::vector<std::string> args;
    long long runtime_s; // what the pair tests must be given
    // The CPUs of the run's pair processes; empty for a single-pair run, whose pair test is the
    // command's own.
    std::multiset<std::pair<int, int>> pairs;
    const char *verdict;
};

TEST_F(DriverTest, the_pair_tests_get_rt_cohprobes_60_seconds_and_a_command_line_runtime_of_minus_1_as_4294967295)
{
    const std::vector<handed_runtime_case> cases = {
        {"rt_cohprobe", true, {"rt", "0", "0"}, 60, {{0, 4}, {4, 7}, {7, 0}}, "result 0"},
        {"single pair, -1", false, {"0", "0", "4", "-1"}, 4294967295LL, {}, "[main]cci test pass!"},
        {"pressure, -1",
         false,
         {"1", "x", "y", "-1"},
         4294967295LL,
         {{0, 4}, {4, 7}, {7, 0}},
         "[main]cci pressure test pass!"},
    };
    for (const handed_runtime_case &c : cases) {
        SCOPED_TRACE(c.name);
        (void)unlink(ends_log().c_str());
        ASSERT_TRUE(rig::journal_clear());
        child_process child = start_child(c.through_host ? PRESSURE_HOST_PATH : COHPROBE_COMMAND_PATH, c.args,
                                          monotonic_step_env(c.runtime_s - kTimeLeftAfterStepS));
        child_result result = wait_child(child, kMonotonicStepLimitS);
        ASSERT_TRUE(exited_with(result, 0)) << result.output;
        EXPECT_EQ(lines_with(result.output, c.verdict).size(), 1u) << result.output;
        if (!c.pairs.empty()) {
            EXPECT_EQ(pairs_pinned_by(pins(), child.pid), c.pairs);
        }
        // The pair processes (or, of a single pair, the sub process, stopped after the last
        // cycle) end by themselves once the run time is over, not at the step.
        EXPECT_EQ(expect_pinned_children_ended_after(child.pid, kTimeLeftAfterStepS * 1000),
                  c.pairs.empty() ? 1u : c.pairs.size());
        if (!c.through_host && !c.pairs.empty()) {
            expect_device_put_back(rig::journal(), kPhone);
        }
    }
}

TEST_F(DriverTest, kel_rt_cohprobe_passes_without_testing_anything)
{
    child_process child = host({"kel_rt", "0", "0"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(split_lines(result.output).front(), "result 0");
    EXPECT_TRUE(pins().empty());
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(DriverTest, a_pair_count_above_three_is_refused_before_anything_is_forked_or_swept)
{
    child_process child = host({"pressure", "0", "1", "pairs=4"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    std::vector<std::string> own;
    for (const std::string &line : run_lines(result.output)) {
        if (line.rfind("disposition", 0) != 0) {
            own.push_back(line);
        }
    }
    EXPECT_EQ(own, (std::vector<std::string>{
                       "[L2Cache][E][cci_inner][#]cci_pair_num 4 exceeds the 3 pairs a run can hold", "result -1"}));
    EXPECT_TRUE(pins().empty());
    EXPECT_TRUE(rig::journal().empty());
}

// A pressure run that has no pair it could test: the board, what the test changes on it first,
// and the line that refuses the run.
struct no_pair_case {
    const char *name;
    const char *board;
    std::function<void()> change;
    bool through_host; // cci_pressure through the host program, else the command
    std::vector<std::string> extra_args;
    std::string refusal;
};

void PrintTo(const no_pair_case &c, std::ostream *out)
{
    *out << c.name;
}

class NoPairTest : public DriverTest, public ::testing::WithParamInterface<no_pair_case> {};

TEST_P(NoPairTest, a_pressure_run_without_a_pair_to_test_is_refused_before_a_pair_starts_or_anything_is_written)
{
    const no_pair_case &c = GetParam();
    ASSERT_TRUE(rig::load_fixture(c.board)) << rig::last_error();
    c.change();
    ASSERT_TRUE(rig::journal_clear());
    std::vector<std::string> args =
        c.through_host ? std::vector<std::string>{"pressure", "0", "1"} : std::vector<std::string>{"1", "x", "y", "1"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    child_process child = c.through_host ? host(args) : command(args);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, c.through_host ? 0 : 255)) << result.output;
    const std::string verdict = c.through_host ? "result -1" : "[main]cci pressure test fail!";
    // Discovery's own reports come first; the refusal is the run's last report, then its verdict.
    std::vector<std::string> reports =
        lines_by_step_or_prefix(run_lines(result.output), {}, {"[L2Cache]", "[main]", "result"});
    ASSERT_GE(reports.size(), 2u) << result.output;
    EXPECT_EQ(std::vector<std::string>(reports.end() - 2, reports.end()),
              (std::vector<std::string>{"[L2Cache][E][cci_inner][#]" + c.refusal, verdict}));
    EXPECT_TRUE(lines_by_step_or_prefix(run_lines(result.output), {"wait_child_process", "dvfs_process_ap"}).empty())
        << result.output;
    EXPECT_TRUE(pins().empty());
    EXPECT_TRUE(rig::journal().empty());
}

void remove_cpu_nodes(const char *below)
{
    for (int cpu = 0; cpu < 8; ++cpu) {
        ASSERT_TRUE(rig::remove_node("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + below)) << rig::last_error();
    }
}

std::string no_pair_name(const ::testing::TestParamInfo<no_pair_case> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, NoPairTest,
    ::testing::Values(
        no_pair_case{
            "cpu4_offline", "phone_4_3_1_clusters_cpu4_offline", [] {}, false, {}, "cpu4 is offline, not started"},
        no_pair_case{"cpu4_offline_through_cci_pressure",
                     "phone_4_3_1_clusters_cpu4_offline",
                     [] {},
                     true,
                     {},
                     "cpu4 is offline, not started"},
        // Taken down as a write to its online node does: the kernel takes its topology away.
        no_pair_case{"cpu7_taken_offline",
                     "phone_4_3_1_clusters",
                     [] { ASSERT_TRUE(rig::hotplug(7, false)); },
                     false,
                     {},
                     "cpu7 is offline, not started"},
        no_pair_case{
            "package_id_not_a_number",
            "phone_4_3_1",
            [] { ASSERT_TRUE(rig::set_node("/sys/devices/system/cpu/cpu5/topology/physical_package_id", "mid\n")); },
            false,
            {},
            "topology discovery failed at cpu5, not started"},
        no_pair_case{"no_topology_files",
                     "phone_4_3_1",
                     [] { remove_cpu_nodes("/topology"); },
                     false,
                     {},
                     "topology discovery failed at cpu0, not started"},
        no_pair_case{"no_cpu_directory",
                     "phone_4_3_1",
                     [] { remove_cpu_nodes(""); },
                     false,
                     {},
                     "topology discovery failed at cpu0, not started"},
        no_pair_case{"no_cpu_directory_through_cci_pressure",
                     "phone_4_3_1",
                     [] { remove_cpu_nodes(""); },
                     true,
                     {},
                     "topology discovery failed at cpu0, not started"},
        no_pair_case{"pair_count_0_written_by_the_host",
                     "phone_4_3_1",
                     [] {},
                     true,
                     {"pairs=0"},
                     "no cci pair to run (g_index 0, cci_pair_num 0), not started"}),
    no_pair_name);

TEST_F(DriverTest, a_single_pair_run_on_a_board_with_an_offline_cpu_still_tests_the_pair_it_is_given)
{
    use_board({"phone_4_3_1_clusters_cpu4_offline", 8, {}});
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    child_process child = command({"0", a, b, "1"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_EQ(lines_with(result.output, "[main]"), (std::vector<std::string>{"[main]cci test pass!"}));
    EXPECT_TRUE(lines_with(result.output, "offline").empty()) << result.output;
    EXPECT_EQ(pair_pinned_in(pins(), child.pid), std::make_pair(std::stoi(a), std::stoi(b)));
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(DriverTest, a_pair_process_that_never_ends_is_killed_a_minute_after_its_run_time)
{
    use_board(kFourFour);
    child_process child = command({"1", "x", "y", "0"}, {"COHPROBE_PROBE_HANG=0"});
    child_result result = wait_child(child, 240);
    EXPECT_TRUE(exited_with(result, 255));
    auto lines = run_lines(result.output);
    ASSERT_GE(lines.size(), 3u) << result.output;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{
                  "[L2Cache][E][wait_child_process][#]process1 still running 60 s after its run time, killed",
                  "[L2Cache][E][cci_inner][#]CCI pressure test FAIL", "[main]cci pressure test fail!"}));
    expect_device_put_back(rig::journal(), kFourFour);
}

TEST_F(DriverTest, pair_processes_keep_the_default_dispositions_of_the_stop_signals)
{
    // A SIGTERM aimed at a pair process alone ends that process as the default says; the run
    // itself carries on and fails that pair.
    child_process child = command({"1", "x", "y", "2"});
    ASSERT_TRUE(wait_until([&] { return pairs_pinned_by(pins(), child.pid).size() == 3; }, 30));
    pid_t first_pair = -1;
    for (const pin &p : pins()) {
        if (p.parent == child.pid && p.cpu == 0) {
            first_pair = p.pid;
        }
    }
    ASSERT_GT(first_pair, 0);
    ASSERT_EQ(kill(first_pair, SIGTERM), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    EXPECT_EQ(lines_with(result.output, "end error"),
              (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]process1 end error"}));
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, protocol_signals_from_a_third_process_to_a_pressure_runs_pairs_are_dropped_and_counted)
{
    // Every protocol signal to each side of every pair, SIGQUIT to each sub process too: none is
    // the partner's, none ends a process or changes a verdict, and each side names them once.
    child_process child = command({"1", "x", "y", "3"});
    // A pair's sub process pins itself after its main process: both sides of all three first.
    std::set<pid_t> mains;
    std::set<pid_t> subs;
    ASSERT_TRUE(wait_until(
        [&] {
            mains.clear();
            subs.clear();
            std::vector<pin> pinned = pins();
            for (const pin &p : pinned) {
                if (p.parent == child.pid) {
                    mains.insert(p.pid);
                }
            }
            for (const pin &p : pinned) {
                if (mains.count(p.parent) != 0) {
                    subs.insert(p.pid);
                }
            }
            return mains.size() == 3 && subs.size() == 3;
        },
        30))
        << mains.size() << " main and " << subs.size() << " sub processes pinned";
    const std::vector<int> protocol = {58, 59, 60, 61, 62, 63, 64};
    for (pid_t main_pid : mains) {
        for (int sig : protocol) {
            ASSERT_EQ(kill(main_pid, sig), 0) << sig;
        }
    }
    for (pid_t sub_pid : subs) {
        for (int sig : protocol) {
            ASSERT_EQ(kill(sub_pid, sig), 0) << sig;
        }
        ASSERT_EQ(kill(sub_pid, SIGQUIT), 0);
    }
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_EQ(lines_with(result.output, "[main]"), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    const std::string from = " protocol signal(s) from outside the pair, first from pid " + std::to_string(getpid());
    EXPECT_EQ(lines_with(result.output, "[cci_main]"),
              std::vector<std::string>(3, "[L2Cache][E][cci_main][#]ignored 7" + from))
        << result.output;
    EXPECT_EQ(lines_with(result.output, "[cci_process_sub_sign]"),
              std::vector<std::string>(3, "[L2Cache][E][cci_process_sub_sign][#]ignored 8" + from))
        << result.output;
    expect_device_put_back(rig::journal(), kPhone);
}

// ---- interruption -------------------------------------------------------------------------------

class InterruptTest : public DriverTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptTest, a_stop_signal_during_the_sweep_puts_the_device_back_then_ends_the_command_by_it)
{
    const int signal_number = GetParam();
    child_process child = command({"1", "x", "y", "600"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    ASSERT_TRUE(wait_until([&] { return pairs_pinned_by(pins(), child.pid).size() == 3; }, 30));
    int64_t sent_ns = monotonic_ns();
    ASSERT_EQ(kill(child.pid, signal_number), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, signal_number)) << "status " << result.status << "\n" << result.output;
    EXPECT_EQ(lines_with(result.output, "[cci_inner]"),
              (std::vector<std::string>{"[L2Cache][E][cci_inner][#]stopped by signal " + std::to_string(signal_number) +
                                            ", pair processes ended",
                                        "[L2Cache][E][cci_inner][#]CCI pressure test FAIL"}));
    // The command ends by the signal, not with a verdict of its own.
    EXPECT_TRUE(lines_with(result.output, "[main]").empty()) << result.output;
    auto journal = rig::journal();
    EXPECT_LE(locks_written_after(journal, sent_ns), 3u);
    expect_device_put_back(journal, kPhone);
    std::string leftovers;
    EXPECT_TRUE(cohprobe_test::no_descendant_left(30, &leftovers)) << leftovers;
    expect_no_segment_of(child.pid);
}

std::string signal_name(const ::testing::TestParamInfo<int> &info)
{
    return info.param == SIGINT ? "sigint" : info.param == SIGTERM ? "sigterm" : "sighup";
}

INSTANTIATE_TEST_SUITE_P(StopSignals, InterruptTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP), signal_name);

TEST_F(DriverTest, a_pressure_run_killed_with_sigkill_leaves_no_pair_or_sub_process_running)
{
    // Run time -1: left alone, every pair would run until a cycle fails.
    child_process child = command({"1", "x", "y", "-1"});
    // Three pair processes and their three subs have pinned themselves.
    ASSERT_TRUE(wait_until([&] { return pins().size() == 6; }, 30));
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    int64_t killed_ns = monotonic_ns();
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGKILL));
    std::string leftovers;
    // The pair processes end at once; three seconds allow for a loaded machine.
    EXPECT_TRUE(cohprobe_test::no_descendant_left(3, &leftovers)) << leftovers;
    EXPECT_LT(monotonic_ns() - killed_ns, 3000000000LL);
}

TEST_F(DriverTest, a_stop_signal_between_a_segments_creation_and_its_removal_mark_leaves_no_segment)
{
    // The probe sends the signal at the worst moment: the segment exists and is not yet marked.
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    child_process child = command({"0", a, b, "600"}, {"COHPROBE_PROBE_STOP_AT_SHMGET=" + std::to_string(SIGTERM)});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << "status " << result.status << "\n" << result.output;
    expect_no_segment_of(child.pid);
}

TEST_F(DriverTest, a_stopped_pressure_run_ends_a_pair_inside_its_segment_window_without_leaving_the_segment)
{
    // Every pair process lingers half a second between creating its segment and marking it; the
    // run is stopped in that time. SIGKILL there would leave the segment for ever.
    child_process child = command({"1", "x", "y", "600"}, {"COHPROBE_PROBE_PAUSE_AT_SHMGET=500"});
    auto windows = [&] {
        std::vector<pid_t> pids;
        std::ifstream in(pin_log_);
        std::string word;
        pid_t pid = 0;
        pid_t parent = 0;
        int cpu = 0;
        while (in >> word >> pid >> parent >> cpu) {
            if (word == "window" && parent == child.pid) {
                pids.push_back(pid);
            }
        }
        return pids;
    };
    ASSERT_TRUE(wait_until([&] { return !windows().empty(); }, 30));
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGINT)) << "status " << result.status << "\n" << result.output;
    std::set<pid_t> pairs;
    for (pid_t pid : windows()) {
        pairs.insert(pid);
    }
    for (pid_t creator : cohprobe_test::segment_creators()) {
        EXPECT_EQ(pairs.count(creator), 0u) << "segment of pair process " << creator << " left behind";
    }
}

TEST_F(DriverTest, report_lines_reach_a_full_pipe_whole_while_the_cycle_wait_bound_ticks)
{
    // Standard output is a one-page pipe that the test stops reading and fills itself: the line
    // on the lost sub waits in its write for several ticks of the cycle-wait bound.
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    std::atomic<bool> paused = false;
    std::atomic<bool> idle = false;
    std::atomic<bool> quit = false;
    std::string output;
    std::thread reader([&] {
        char chunk[512];
        while (!quit) {
            if (paused) {
                idle = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            idle = false;
            struct pollfd ready = {fds[0], POLLIN, 0};
            if (poll(&ready, 1, 10) <= 0) {
                continue;
            }
            ssize_t got = read(fds[0], chunk, sizeof(chunk));
            if (got <= 0) {
                return;
            }
            output.append(chunk, static_cast<size_t>(got));
        }
    });
    // A failed assertion returns early: the reader must not be left running.
    struct reader_stop {
        std::atomic<bool> &quit;
        std::thread &reader;
        ~reader_stop()
        {
            quit = true;
            if (reader.joinable()) {
                reader.join();
            }
        }
    } stop_reader{quit, reader};
    child_process child = start_child(COHPROBE_COMMAND_PATH, {"0", a, b, "600"}, probe_env(), fds[1]);
    (void)close(fds[1]);
    pid_t sub = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const pin &p : pins()) {
                if (p.parent == child.pid) {
                    sub = p.pid;
                }
            }
            return sub > 0;
        },
        30));
    // Past the settle time: the cycles and the bound's ticks are running, and all the discovery
    // lines are out.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    paused = true;
    ASSERT_TRUE(wait_until([&] { return idle.load(); }, 5));
    int queued = 0;
    ASSERT_EQ(ioctl(fds[0], FIONREAD, &queued), 0);
    // Filler the command never writes, taken out again below.
    std::string filler(static_cast<size_t>(capacity - queued), '\x01');
    int filler_fd = open(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(filler_fd, 0);
    ASSERT_EQ(write(filler_fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    (void)close(filler_fd);
    ASSERT_EQ(kill(sub, SIGKILL), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    paused = false;
    child_result result = wait_child(child, kShortRunLimit);
    reader.join();
    (void)close(fds[0]);
    output.erase(std::remove(output.begin(), output.end(), '\x01'), output.end());
    EXPECT_TRUE(exited_with(result, 255)) << output;
    std::string pair = "cpu_pair:" + a + "," + b;
    EXPECT_EQ(lines_with(output, "killed in cycle").size(), 1u) << output;
    for (const std::string &line : lines_with(output, "killed in cycle")) {
        EXPECT_EQ(line.rfind("[L2Cache][E][cci_main][#]sub process " + std::to_string(sub) + " of " + pair, 0), 0u)
            << line;
        EXPECT_NE(line.find(", signal: 9"), std::string::npos) << line;
    }
    EXPECT_EQ(lines_with(output, "CCI single test FAILED").size(), 1u) << output;
    EXPECT_EQ(lines_with(output, "[main]"), (std::vector<std::string>{"[main]cci test fail!"})) << output;
}

TEST_F(DriverTest, a_stop_signal_that_arrives_while_the_guard_is_finished_still_ends_the_command_by_it)
{
    // The probe sends SIGTERM at the moment the guard hands SIGINT back to the default: the
    // record has been read and is about to be cleared.
    child_process child = command({"1", "x", "y", "0"}, {"COHPROBE_PROBE_STOP_IN_FINISH=" + std::to_string(SIGTERM)});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << "status " << result.status << "\n" << result.output;
    EXPECT_TRUE(lines_with(result.output, "[main]").empty()) << result.output;
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, an_interrupted_single_pair_run_leaves_no_process_and_no_segment)
{
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    child_process child = command({"0", a, b, "600"});
    ASSERT_TRUE(wait_until([&] { return pins().size() == 2; }, 30));
    ASSERT_TRUE(wait_until([&] { return !cohprobe_test::segment_creators().empty(); }, 30));
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGINT));
    std::string leftovers;
    EXPECT_TRUE(cohprobe_test::no_descendant_left(30, &leftovers)) << leftovers;
    expect_no_segment_of(child.pid);
}

TEST_F(DriverTest, a_stop_signal_the_host_ignores_stays_ignored_and_the_run_goes_on)
{
    child_process child = host({"pressure", "0", "1", "ignore=INT"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_TRUE(lines_with(result.output, "stopped by signal").empty()) << result.output;
    auto lines = run_lines(result.output);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"result 0", "disposition INT ignore", "disposition TERM default",
                                        "disposition HUP default"}));
    auto journal = rig::journal();
    expect_swept(journal, kPhone);
    expect_device_put_back(journal, kPhone);
}

TEST_F(DriverTest, a_host_handler_gets_the_signal_after_the_cleanup_and_is_back_when_the_call_returns)
{
    child_process child = host({"pressure", "0", "600", "handler=TERM", "handler=HUP"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    std::vector<std::string> own =
        lines_by_step_or_prefix(run_lines(result.output), {"cci_inner"}, {"host", "result", "disposition"});
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][cci_inner][#]stopped by signal 15, pair processes ended",
                                             "[L2Cache][E][cci_inner][#]CCI pressure test FAIL", "host handler 15",
                                             "result -1", "disposition INT default", "disposition TERM host",
                                             "disposition HUP host"}));
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, a_hosts_own_sweep_stops_on_a_signal_and_puts_the_device_back_first)
{
    child_process child = host({"dvfs", "0", "600"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGINT)) << result.output;
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, a_hosts_own_devfreq_sweep_stops_on_a_signal_and_restores_every_device_first)
{
    child_process child = host({"kel_dvfs", "0", "600"});
    ASSERT_TRUE(wait_until(
        [] {
            for (const auto &entry : rig::journal()) {
                if (entry.path == devfreq_node(0, "min_freq")) {
                    return true;
                }
            }
            return false;
        },
        30));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << result.output;
    auto journal = rig::journal();
    for (int device : kPhone.cluster_first_cpus) {
        frequency_range range = devfreq_range(device);
        size_t min_at = 0;
        size_t max_at = 0;
        EXPECT_EQ(last_write(journal, devfreq_node(device, "min_freq"), &min_at), range.lowest) << device;
        EXPECT_EQ(last_write(journal, devfreq_node(device, "max_freq"), &max_at), range.highest) << device;
        EXPECT_GT(max_at, min_at) << device;
    }
}

// ---- one run at a time -------------------------------------------------------------------------

constexpr char kRefusal[] = "another run holds the device, not started";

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
    std::vector<std::string> holder; // the host program's arguments, or the command's ("cmd" first)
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
    ::testing::Values(lock_contest_case{"hosts_dvfs_run_beside_a_pressure_run",
                                        {"cmd", "1", "x", "y", "600"},
                                        {"dvfs", "0", "0"},
                                        {std::string("[L2Cache][E][dvfs_process_ap][#]") + kRefusal, "result -1"},
                                        0},
                      lock_contest_case{"hosts_devfreq_run_beside_a_pressure_run",
                                        {"cmd", "1", "x", "y", "600"},
                                        {"kel_dvfs", "0", "0"},
                                        {std::string("[L2Cache][E][kel_dvfs_process_ap][#]") + kRefusal, "result -1"},
                                        0},
                      lock_contest_case{
                          "pressure_run_beside_a_hosts_dvfs_run",
                          {"dvfs", "0", "600"},
                          {"cmd", "1", "x", "y", "0"},
                          {std::string("[L2Cache][E][cci_inner][#]") + kRefusal, "[main]cci pressure test fail!"},
                          255},
                      lock_contest_case{"hosts_pressure_run_beside_a_pressure_run",
                                        {"cmd", "1", "x", "y", "600"},
                                        {"pressure", "0", "0"},
                                        {std::string("[L2Cache][E][cci_inner][#]") + kRefusal, "result -1"},
                                        0}),
    lock_contest_name);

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

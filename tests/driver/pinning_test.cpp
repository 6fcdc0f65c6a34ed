// Pairs whose CPUs cannot be pinned where the pair names them: absent, offline, outside the cpuset,
// or one CPU named twice; in a single pair run and in a pressure run.
// The real programs run inside the rig on fixture boards, watched through their standard output,
// exit status, the platform log, the write journal of the emulated sysfs and a preloaded probe
// that records where every pair process pinned itself and can damage or stall a pair from outside.
#include "common/child_process.h"
#include "common/sysfs_paths.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using cohprobe_test::child_process;
using cohprobe_test::child_result;
using cohprobe_test::wait_child;

using namespace driver_test;

namespace {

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

} // namespace

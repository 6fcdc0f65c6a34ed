// Runs under a wall clock that steps under them: the run time of a single pair run, of every pair
// and of the sweep of a pressure run stay as asked, and no pair is taken for overdue.
// The real programs run inside the rig on fixture boards, watched through their standard output,
// exit status, the platform log, the write journal of the emulated sysfs and a preloaded probe
// that records where every pair process pinned itself and can damage or stall a pair from outside;
// a second probe steps the clocks.
#include "common/child_process.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using cohprobe_test::child_process;
using cohprobe_test::child_result;
using cohprobe_test::start_child;
using cohprobe_test::wait_child;

using namespace driver_test;

namespace {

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

} // namespace

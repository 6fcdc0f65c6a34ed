// The no-progress bound on each side of a pair: either process stopped (as a freezer, a debugger or
// a harness stops it) past the bound fails the test with a line naming that side and the time, and
// the figures carry the side's category; a shorter stop is only a slow cycle.
#include "cohprobe.h"
#include "engine/pair_protocol.h"
#include "engine_probe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace engine_test;

namespace {

enum class side { main, sub };

struct stall_case {
    const char *name;
    side stopped;
    // From the 20th cycle on; then continued. Longer than the run time, as a freezer's is.
    double stop_sec;
    bool fails;
    int32_t category;
};

void PrintTo(const stall_case &c, std::ostream *out)
{
    *out << c.name;
}

class StalledSide : public ::testing::TestWithParam<stall_case> {};

// The bound of both sides is 10 s; the stops past it leave a margin for a loaded machine on either
// side, so that neither the sub's bound is still waiting when its sub goes on, nor a main process
// that went on in time looks stalled.
TEST_P(StalledSide, a_side_stopped_past_the_bound_fails_the_test_naming_the_side_and_its_time)
{
    const stall_case &c = GetParam();
    auto [x, y] = cpu_pair();
    double stopped_at = 0;
    bool stopped = false;
    bool continued = false;
    pid_t target = 0;
    config probe;
    probe.record = true;
    child_result run = run_cci_main(x, y, 3, probe, 120, [&](pid_t main) {
        if (!stopped && shared().posts.load() >= 20) {
            stopped = true;
            target = c.stopped == side::main ? main : shared().sub_pid.load();
            stopped_at = monotonic_seconds();
            (void)syscall(SYS_kill, target, SIGSTOP);
        }
        if (stopped && !continued && monotonic_seconds() - stopped_at >= c.stop_sec) {
            continued = true;
            (void)syscall(SYS_kill, target, SIGCONT);
        }
    });
    ASSERT_TRUE(stopped) << "the run ended before the stop";
    ASSERT_TRUE(run.exited) << run.main_output;
    EXPECT_EQ(run.sub_output, "");
    ASSERT_EQ(shared().figures_result, 0);
    EXPECT_EQ(shared().figures.category, c.category);
    if (!c.fails) {
        EXPECT_EQ(run.exit_status, 0) << run.main_output;
        EXPECT_EQ(run.main_output, "");
        EXPECT_EQ(shared().figures.outcome, CCI_PAIR_PASSED);
        expect_clean_end(run);
        return;
    }
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(shared().figures.outcome, CCI_PAIR_FAILED);
    std::vector<std::string> lines = split_lines(without_line_numbers(run.main_output));
    ASSERT_EQ(lines.size(), 2u) << run.main_output;
    std::smatch match;
    if (c.stopped == side::main) {
        ASSERT_TRUE(
            std::regex_match(lines[0], match,
                             std::regex(R"(\[L2Cache\]\[E\]\[cci_main\]\[#\]main process (\d+) of cpu_pair:)" +
                                        pair_text(x, y) + R"( stalled, did not run for (\d+) sec in cycle (\d+))")))
            << lines[0];
        EXPECT_EQ(std::stoi(match[1]), run.pid);
        // The gap between two ticks, less the period it always holds.
        EXPECT_GE(std::stoi(match[2]), static_cast<int>(c.stop_sec) - 1);
        EXPECT_LE(std::stoi(match[2]), static_cast<int>(c.stop_sec) + 3);
        EXPECT_EQ(std::stoull(match[3]), shared().stats.cycles);
    } else {
        ASSERT_TRUE(std::regex_match(lines[0], match, sub_line(R"(alive, no outcome of cycle (\d+) in 10 sec)")))
            << lines[0];
        EXPECT_EQ(std::stoi(match[1]), shared().sub_pid.load());
        EXPECT_EQ(std::stoull(match[2]), shared().stats.cycles);
    }
    expect_failed_line(lines[1], x, y, shared().stats.fail_step);
    expect_clean_end(run);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, StalledSide,
    ::testing::Values(stall_case{"main_stopped_past_the_bound", side::main, 14, true, CCI_PAIR_CATEGORY_MAIN_STALLED},
                      stall_case{"sub_stopped_past_the_bound", side::sub, 14, true, CCI_PAIR_CATEGORY_SUB_STALLED},
                      stall_case{"main_stopped_within_the_bound", side::main, 3, false, CCI_PAIR_CATEGORY_NONE}),
    [](const ::testing::TestParamInfo<stall_case> &info) { return std::string(info.param.name); });

} // namespace

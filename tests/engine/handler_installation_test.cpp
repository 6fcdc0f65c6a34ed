// The installation of the handlers: the flags and masks they are installed with, and each failed
// installation on either side.
#include "cohprobe.h"
#include "engine/handshake.h"
#include "engine/pair_protocol.h"
#include "engine_probe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

using namespace engine_test;

namespace {

TEST(HandlerInstallation, main_handlers_take_the_sender_restart_calls_and_hold_back_only_their_own_signal)
{
    enum : int { kPassed = 0, kRunFailed = 10, kNotOurs, kWrongFlags, kExtraMask };
    auto [x, y] = cpu_pair();
    child_result run = engine_probe::run_child(
        [x = x, y = y] {
            if (cci_main(x, y, 0) != 0) {
                return static_cast<int>(kRunFailed);
            }
            for (int sig : kMainHandled) {
                struct sigaction now = {};
                (void)sigaction(sig, nullptr, &now);
                if ((now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != cci_main_signal_entry) {
                    return static_cast<int>(kNotOurs);
                }
                if ((now.sa_flags & SA_RESTART) == 0 ||
                    (now.sa_flags & (SA_RESETHAND | SA_NODEFER | SA_ONSTACK)) != 0) {
                    return static_cast<int>(kWrongFlags);
                }
                for (int other = 1; other < NSIG; ++other) {
                    if (sigismember(&now.sa_mask, other) == 1) {
                        return static_cast<int>(kExtraMask);
                    }
                }
            }
            return static_cast<int>(kPassed);
        },
        60, config{});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, kPassed) << run.main_output;
}

std::vector<engine_probe::segment> segments_made_by(pid_t creator)
{
    std::ifstream file("/proc/sysvipc/shm");
    std::string listing((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<engine_probe::segment> made;
    for (const engine_probe::segment &s : engine_probe::parse_segments(listing)) {
        if (s.cpid == creator) {
            made.push_back(s);
        }
    }
    return made;
}

struct registration_case {
    const char *name;
    int sig;
    bool in_sub;
    const char *message; // after the common prefix and tag
};

class HandlerRegistration : public ::testing::TestWithParam<registration_case> {};

TEST_P(HandlerRegistration, a_failed_installation_prints_its_line_fails_and_leaves_no_process_or_segment)
{
    const registration_case &c = GetParam();
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    probe.failing_registration = c.sig;
    probe.failing_registration_in_sub = c.in_sub;
    child_result run = run_cci_main(x, y, 60, probe);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(shared().result, -1);
    ASSERT_EQ(shared().figures_result, 0);
    EXPECT_EQ(shared().figures.category, CCI_PAIR_CATEGORY_SETUP);
    std::vector<std::string> main_lines = split_lines(without_line_numbers(run.main_output));
    if (c.in_sub) {
        // The sub process ends at once with status 255; the main process notices in its first cycle.
        EXPECT_EQ(without_line_numbers(run.sub_output),
                  std::string("[L2Cache][E][cci_process_sub][#]") + c.message + "\n");
        ASSERT_EQ(main_lines.size(), 2u) << run.main_output;
        EXPECT_TRUE(std::regex_match(main_lines[0], sub_line(R"(exited in cycle 1, status: 255)"))) << main_lines[0];
        expect_failed_line(main_lines[1], x, y, 0);
    } else {
        // The sub process, already running, is stopped with SIGQUIT and reaped; no cycle runs.
        EXPECT_EQ(main_lines,
                  std::vector<std::string>{std::string("[L2Cache][E][initialize_cci_main][#]") + c.message});
        EXPECT_EQ(run.sub_output, "");
        EXPECT_EQ(signals_of(engine_probe::events()), std::vector<int>{SIGQUIT});
        EXPECT_EQ(shared().stats.cycles, 0u);
    }
    EXPECT_TRUE(segments_made_by(run.pid).empty()) << "a segment of the run is left";
    expect_clean_end(run);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, HandlerRegistration,
    ::testing::Values(
        registration_case{"main_start", SIG_MAIN_START, false, "sign SIG_MAIN_START reg failed"},
        registration_case{"main_two_ok", SIG_MAIN_STEP_TWO_OK, false, "sign SIG_MAIN_STEP_TWO_OK reg failed"},
        registration_case{"main_two_fail", SIG_MAIN_STEP_TWO_FAIL, false, "sign SIG_MAIN_STEP_TWO_FAIL reg failed"},
        registration_case{"main_four_ok", SIG_MAIN_STEP_FOUR_OK, false, "sign SIG_MAIN_STEP_FOUR_OK reg failed"},
        registration_case{"main_four_fail", SIG_MAIN_STEP_FOUR_FAIL, false, "sign SIG_MAIN_STEP_FOUR_FAIL reg failed"},
        registration_case{"sub_two", SIG_SUB_STEP_TWO, true, "sign SIG_SUB_STEP_TWO reg failed"},
        registration_case{"sub_four", SIG_SUB_STEP_FOUR, true, "sign SIG_SUB_STEP_FOUR reg failed"},
        registration_case{"sub_quit", SIGQUIT, true, "sign SIGQUIT reg failed"},
        // Each side takes the other side's signals too, to drop them.
        registration_case{"main_taking_the_subs_two", SIG_SUB_STEP_TWO, false, "sign SIG_SUB_STEP_TWO reg failed"},
        registration_case{"main_taking_the_subs_four", SIG_SUB_STEP_FOUR, false, "sign SIG_SUB_STEP_FOUR reg failed"},
        registration_case{"sub_taking_the_mains_start", SIG_MAIN_START, true, "sign SIG_MAIN_START reg failed"},
        registration_case{"sub_taking_the_mains_four_fail", SIG_MAIN_STEP_FOUR_FAIL, true,
                          "sign SIG_MAIN_STEP_FOUR_FAIL reg failed"}),
    [](const ::testing::TestParamInfo<registration_case> &info) { return std::string(info.param.name); });

} // namespace

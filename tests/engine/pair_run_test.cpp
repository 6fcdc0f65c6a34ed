// Whole pair tests with real processes on this machine's CPUs: passing runs and the run time, the
// host's signal state, the pinning of each side, and the failing steps with their reports.
#include "cohprobe.h"
#include "engine/cycle_wait_bound.h"
#include "engine/pair_protocol.h"
#include "engine/pair_state.h"
#include "engine_probe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

using namespace engine_test;

namespace {

TEST(PairRun, runtime_zero_runs_exactly_ten_passing_cycles)
{
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    child_result run = run_cci_main(x, y, 0, probe);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.main_output, "");
    EXPECT_EQ(run.sub_output, "");
    EXPECT_EQ(shared().result, 0);
    ASSERT_EQ(shared().stats_result, 0);
    EXPECT_EQ(shared().stats.cycles, 10u);
    EXPECT_EQ(shared().stats.fail_step, kCyclePassed);
    EXPECT_GE(shared().stats.elapsed_usec, 0);
    ASSERT_EQ(shared().figures_result, 0);
    EXPECT_EQ(shared().figures.outcome, CCI_PAIR_PASSED);
    EXPECT_EQ(shared().figures.category, CCI_PAIR_CATEGORY_NONE);
    expect_clean_end(run);

    std::vector<event> events = engine_probe::events();
    std::vector<int> expected = passing_cycles(10);
    expected.push_back(SIGQUIT);
    EXPECT_EQ(signals_of(events), expected);

    pid_t main = run.pid;
    pid_t sub = shared().sub_pid.load();
    for (const event &e : events) {
        bool from_sub = e.signal == SIG_MAIN_STEP_TWO_OK || e.signal == SIG_MAIN_STEP_FOUR_OK;
        EXPECT_EQ(e.sender, from_sub ? sub : main) << e.signal;
        if (e.signal != kPost) {
            EXPECT_EQ(e.target, from_sub || e.signal == SIG_MAIN_START ? main : sub) << e.signal;
        }
    }

    // Each cycle's pattern P travels as P, ~P, P; the table's fixed half leads and then repeats.
    std::vector<uint8_t> p = bytes_at(events, SIG_SUB_STEP_TWO);
    std::vector<uint8_t> reverse = bytes_at(events, SIG_MAIN_STEP_TWO_OK);
    std::vector<uint8_t> again = bytes_at(events, SIG_SUB_STEP_FOUR);
    ASSERT_EQ(p.size(), 10u);
    ASSERT_EQ(reverse.size(), 10u);
    ASSERT_EQ(again.size(), 10u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p[i], kFixedPatterns[i]) << i;
    }
    EXPECT_EQ(p[8], p[0]);
    EXPECT_EQ(p[9], p[1]);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(reverse[i], static_cast<uint8_t>(p[i] ^ 0xFF)) << i;
        EXPECT_EQ(again[i], p[i]) << i;
    }
}

TEST(PairRun, runtime_one_passes_after_at_least_a_second_in_whole_tens_of_cycles)
{
    auto [x, y] = cpu_pair();
    child_result run = run_cci_main(x, y, 1, config{});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.main_output, "");
    EXPECT_EQ(run.sub_output, "");
    ASSERT_EQ(shared().stats_result, 0);
    EXPECT_GE(shared().stats.elapsed_usec, 1000000);
    EXPECT_GE(run.seconds, 1.0);
    EXPECT_GE(shared().stats.cycles, 10u);
    EXPECT_EQ(shared().stats.cycles % 10, 0u) << "the run time is looked at after every 10th cycle only";
    EXPECT_EQ(shared().stats.fail_step, kCyclePassed);
    expect_clean_end(run);
}

volatile sig_atomic_t g_host_ticks = 0;
void host_tick_handler(int, siginfo_t *, void *)
{
    g_host_ticks = g_host_ticks + 1;
}

TEST(PairRun, the_hosts_disposition_and_mask_of_the_wait_tick_signal_are_back_and_saw_no_tick)
{
    // The run process plays a host with a handler of its own for the signal of the cycle-wait bound,
    // and blocks it. The run lasts over a second, so the bound's timer ticks during it.
    enum : int { kPassed = 0, kRunFailed = 10, kHandlerChanged, kMaskChanged, kHostSawTick };
    auto [x, y] = cpu_pair();
    child_result run = engine_probe::run_child(
        [x, y] {
            struct sigaction host = {};
            host.sa_sigaction = host_tick_handler;
            host.sa_flags = SA_SIGINFO | SA_RESTART;
            (void)sigemptyset(&host.sa_mask);
            (void)sigaddset(&host.sa_mask, SIGUSR2);
            (void)sigaction(SIG_WAIT_TICK, &host, nullptr);
            sigset_t blocked;
            (void)sigemptyset(&blocked);
            (void)sigaddset(&blocked, SIG_WAIT_TICK);
            (void)sigaddset(&blocked, SIGUSR1);
            sigset_t before;
            (void)sigprocmask(SIG_BLOCK, &blocked, &before);
            (void)sigprocmask(SIG_SETMASK, nullptr, &before);

            if (cci_main(x, y, 1) != 0) {
                return static_cast<int>(kRunFailed);
            }
            struct sigaction after = {};
            (void)sigaction(SIG_WAIT_TICK, nullptr, &after);
            if (after.sa_sigaction != host_tick_handler ||
                (after.sa_flags & (SA_SIGINFO | SA_RESTART)) != (SA_SIGINFO | SA_RESTART) ||
                sigismember(&after.sa_mask, SIGUSR2) != 1) {
                return static_cast<int>(kHandlerChanged);
            }
            sigset_t now;
            (void)sigprocmask(SIG_SETMASK, nullptr, &now);
            for (int sig = 1; sig < NSIG; ++sig) {
                if (sigismember(&now, sig) != sigismember(&before, sig)) {
                    return static_cast<int>(kMaskChanged);
                }
            }
            // A tick still pending would arrive as soon as the host unblocks the signal, and a timer
            // left running would go on ticking: wait longer than its period.
            (void)sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
            timespec rest = {1, 300000000};
            while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
            }
            return static_cast<int>(g_host_ticks == 0 ? kPassed : kHostSawTick);
        },
        60, config{}, {});
    ASSERT_TRUE(run.exited) << run.main_output;
    EXPECT_EQ(run.exit_status, kPassed) << run.main_output;
    EXPECT_EQ(run.main_output, "");
}

TEST(PairRun, without_a_timer_for_the_wait_bound_the_run_says_so_and_still_passes)
{
    auto [x, y] = cpu_pair();
    config probe;
    probe.timer_create_errno = EAGAIN;
    child_result run = run_cci_main(x, y, 0, probe);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(without_line_numbers(run.main_output),
              "[L2Cache][E][cci_main][#]cycle wait bound unavailable, errno: " + std::to_string(EAGAIN) + "\n");
    EXPECT_EQ(shared().result, 0);
    EXPECT_EQ(shared().stats.cycles, 10u);
    expect_clean_end(run);
}

struct affinity_case {
    const char *name;
    int32_t cpux; // kFirstCpu / kSecondCpu stand for the CPUs of this machine
    int32_t cpuy;
    bool main_warns;
};
constexpr int32_t kFirstCpu = -1000;
constexpr int32_t kSecondCpu = -1001;

class AffinityWarning : public ::testing::TestWithParam<affinity_case> {};

// A side that is not on its CPU tests nothing of the pair named: the warning names the side and
// the test fails. The main process fails before anything is made; a sub process that cannot pin
// itself ends, which the main process's cycle-wait bound notices in the first cycle.
TEST_P(AffinityWarning, cpu_outside_the_set_warns_on_its_side_and_fails_the_test)
{
    auto [first, second] = cpu_pair();
    auto cpu = [&](int32_t v) { return v == kFirstCpu ? first : v == kSecondCpu ? second : v; };
    const affinity_case &c = GetParam();
    child_result run = run_cci_main(cpu(c.cpux), cpu(c.cpuy), 0, config{});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(shared().result, -1);
    ASSERT_EQ(shared().figures_result, 0);
    EXPECT_EQ(shared().figures.category, CCI_PAIR_CATEGORY_UNPINNABLE);
    std::string warning = "WARNING: Could not set CPU Affinity, continuing...\n";
    if (c.main_warns) {
        EXPECT_EQ(without_line_numbers(run.main_output), "[L2Cache][E][initialize_cci_main][#]" + warning);
        EXPECT_EQ(run.sub_output, "");
        EXPECT_EQ(shared().sub_pid.load(), 0) << "no sub process is started";
        EXPECT_EQ(shared().stats.cycles, 0u);
        EXPECT_FALSE(shared().children_left);
        return;
    }
    EXPECT_EQ(without_line_numbers(run.sub_output), "[L2Cache][E][cci_process_sub][#]" + warning);
    std::vector<std::string> lines = split_lines(without_line_numbers(run.main_output));
    ASSERT_EQ(lines.size(), 2u) << run.main_output;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match,
                                 std::regex(R"(\[L2Cache\]\[E\]\[cci_main\]\[#\]sub process (\d+) of cpu_pair:)" +
                                            pair_text(cpu(c.cpux), cpu(c.cpuy)) + " exited in cycle 1, status: 255")))
        << lines[0];
    EXPECT_EQ(std::stoi(match[1]), shared().sub_pid.load());
    expect_failed_line(lines[1], cpu(c.cpux), cpu(c.cpuy), 0);
    EXPECT_EQ(shared().stats.cycles, 1u);
    expect_clean_end(run);
}

// Both sides on one CPU would pass their bytes through one cache: refused before any pinning,
// segment or sub process.
TEST(PairRunGuards, one_cpu_named_twice_is_refused_before_anything_starts)
{
    auto [x, y] = cpu_pair();
    (void)y;
    child_result run = run_cci_main(x, x, 0, config{});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(shared().result, -1);
    EXPECT_EQ(without_line_numbers(run.main_output), "[L2Cache][E][cci_main][#]cpu_pair:" + pair_text(x, x) +
                                                         " names one CPU twice: a pair test needs two CPUs\n");
    EXPECT_EQ(shared().sub_pid.load(), 0) << "no sub process is started";
    EXPECT_EQ(shared().stats.cycles, 0u);
    EXPECT_FALSE(shared().children_left);
}

INSTANTIATE_TEST_SUITE_P(Engine, AffinityWarning,
                         ::testing::Values(affinity_case{"main_1024", 1024, kSecondCpu, true},
                                           affinity_case{"main_negative", -1, kSecondCpu, true},
                                           affinity_case{"sub_1024", kFirstCpu, 1024, false},
                                           affinity_case{"sub_far_above", kFirstCpu, 1 << 20, false},
                                           affinity_case{"sub_negative", kFirstCpu, -7, false},
                                           // Inside the set, but no CPU of a machine with fewer
                                           // than 1024: the kernel refuses it.
                                           affinity_case{"main_absent_1023", 1023, kSecondCpu, true},
                                           affinity_case{"sub_absent_1023", kFirstCpu, 1023, false}),
                         [](const ::testing::TestParamInfo<affinity_case> &info) {
                             return std::string(info.param.name);
                         });

struct failing_case {
    const char *name;
    int damage_signal; // goes out just after the damage
    int cycle;         // 1-based cycle in which it happens
    std::vector<int> failing_signals;
    bool main_compares;   // step three: the main process reports the byte
    const char *mismatch; // the report after the common prefix
    int32_t fail_step;
};

class FailingStep : public ::testing::TestWithParam<failing_case> {};

// Three bad bytes; the one at the lowest offset, 0x05, is the only one reported.
const std::vector<engine_probe::damage> kDamages = {{700, 0x07}, {100, 0x05}, {1023, 0x33}};

TEST_P(FailingStep, reports_the_first_bad_byte_once_and_fails_with_its_step)
{
    const failing_case &c = GetParam();
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    probe.damage_signal = c.damage_signal;
    probe.damage_occurrence = c.cycle;
    probe.damages = kDamages;
    child_result run = run_cci_main(x, y, 60, probe);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(shared().result, -1);
    ASSERT_EQ(shared().stats_result, 0);
    EXPECT_EQ(shared().stats.cycles, static_cast<uint64_t>(c.cycle));
    EXPECT_EQ(shared().stats.fail_step, c.fail_step);
    ASSERT_EQ(shared().figures_result, 0);
    EXPECT_EQ(shared().figures.category, CCI_PAIR_CATEGORY_COHERENCY);

    std::vector<int> expected = passing_cycles(c.cycle - 1);
    expected.insert(expected.end(), c.failing_signals.begin(), c.failing_signals.end());
    expected.push_back(SIGQUIT);
    std::vector<event> events = engine_probe::events();
    EXPECT_EQ(signals_of(events), expected);

    std::string mismatch = std::string("[L2Cache][E]") + c.mismatch;
    std::vector<std::string> main_lines = split_lines(without_line_numbers(run.main_output));
    std::vector<std::string> sub_lines = split_lines(without_line_numbers(run.sub_output));
    ASSERT_EQ(main_lines.size(), c.main_compares ? 2u : 1u) << run.main_output;
    if (c.main_compares) {
        EXPECT_EQ(main_lines[0], mismatch);
        EXPECT_TRUE(sub_lines.empty()) << run.sub_output;
    } else {
        EXPECT_EQ(sub_lines, std::vector<std::string>{mismatch});
    }
    expect_failed_line(main_lines.back(), x, y, c.fail_step);
    expect_clean_end(run);
}

TEST(FailingStepBuffer, a_step_two_failure_leaves_what_the_sub_found)
{
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    probe.damage_signal = SIG_SUB_STEP_TWO;
    probe.damages = kDamages;
    child_result run = run_cci_main(x, y, 60, probe);
    ASSERT_TRUE(run.exited);
    std::vector<event> events = engine_probe::events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[3].signal, kPost);
    EXPECT_EQ(events[3].first_byte, 0x5A) << "the sub process must not fill ~P after a mismatch";
}

INSTANTIATE_TEST_SUITE_P(
    Engine, FailingStep,
    ::testing::Values(failing_case{"step_two_in_cycle_one",
                                   SIG_SUB_STEP_TWO,
                                   1,
                                   {SIG_MAIN_START, SIG_SUB_STEP_TWO, SIG_MAIN_STEP_TWO_FAIL, kPost},
                                   false,
                                   "[cmp_global_mem][#]error. expect:0x5a, ectually:0x 5",
                                   2},
                      failing_case{"step_three_in_cycle_two",
                                   SIG_MAIN_STEP_TWO_OK,
                                   2,
                                   {SIG_MAIN_START, SIG_SUB_STEP_TWO, SIG_MAIN_STEP_TWO_OK, kPost},
                                   true,
                                   "[cmp_global_mem_reverse][#]error. expect:0x5a, ectually:0x 5",
                                   3},
                      failing_case{"step_four_in_cycle_four",
                                   SIG_SUB_STEP_FOUR,
                                   4,
                                   {SIG_MAIN_START, SIG_SUB_STEP_TWO, SIG_MAIN_STEP_TWO_OK, SIG_SUB_STEP_FOUR,
                                    SIG_MAIN_STEP_FOUR_FAIL, kPost},
                                   false,
                                   "[cmp_global_mem][#]error. expect:0x f, ectually:0x 5",
                                   4}),
    [](const ::testing::TestParamInfo<failing_case> &info) { return std::string(info.param.name); });

// ---- what a passing run has really done: a clean buffer, both sides pinned ---------------------

TEST(PairRunGuards, every_cycle_starts_on_a_buffer_of_zeros)
{
    // Left uncleared, the buffer would still hold the pattern of the cycle before.
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    child_result run = run_cci_main(x, y, 0, probe);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    std::vector<event> starts;
    for (const event &e : engine_probe::events()) {
        if (e.signal == SIG_MAIN_START) {
            starts.push_back(e);
        }
    }
    ASSERT_EQ(starts.size(), 10u);
    for (size_t cycle = 0; cycle < starts.size(); ++cycle) {
        EXPECT_TRUE(starts[cycle].uniform) << "cycle " << cycle + 1;
        EXPECT_EQ(starts[cycle].first_byte, 0x00) << "cycle " << cycle + 1;
    }
    expect_clean_end(run);
}

TEST(PairRunGuards, each_side_runs_on_its_own_cpu_as_the_kernel_has_it)
{
    // The CPUs of this machine that the test may use: both pinnings must succeed, and each process
    // reads back what the kernel has in force for itself while the first cycle runs.
    auto [x, y] = cpu_pair();
    config probe;
    probe.note_status_in_first_cycle = true;
    child_result run = run_cci_main(x, y, 0, probe);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.main_output, "");
    EXPECT_EQ(run.sub_output, "");
    std::string main_status(shared().main_status, shared().main_status_bytes);
    std::string sub_status(shared().sub_status, shared().sub_status_bytes);
    EXPECT_EQ(engine_probe::status_field(main_status, "Pid"), std::to_string(run.pid));
    EXPECT_EQ(engine_probe::status_field(sub_status, "Pid"), std::to_string(shared().sub_pid.load()));
    EXPECT_EQ(engine_probe::status_field(main_status, "Cpus_allowed_list"), std::to_string(x));
    EXPECT_EQ(engine_probe::status_field(sub_status, "Cpus_allowed_list"), std::to_string(y));
    expect_clean_end(run);
}

} // namespace

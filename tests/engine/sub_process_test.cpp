// A sub process that goes wrong, dies, stops or will not quit, and what a run leaves once it ended.
#include "cohprobe.h"
#include "engine/pair_protocol.h"
#include "engine/pair_state.h"
#include "engine_probe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <regex>

#include <semaphore.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <vector>

using namespace engine_test;

namespace {

// ---- a sub process that goes wrong --------------------------------------------------------------

// Design values of the never-hang promise; the liveness bounds below allow three times as much, so
// that only a bound that silently grew fails. A dead sub process is seen at the next tick of the
// cycle-wait bound (1 s) and reaped at the teardown's first poll (0.2 s); a cycle without an
// outcome is given up at most 11 s after it began.
constexpr double kDeadSubEndSec = 1.0 + 0.2;
constexpr double kStalledCycleSec = 11.0;
constexpr double kLivenessAllowance = 3.0;

// Runs a long test and, once 20 cycles have passed, does act to the sub process (or the run).
child_result run_and_disturb(const std::function<void(pid_t run, pid_t sub)> &act, double *acted_at,
                             const config &base = config{})
{
    auto [x, y] = cpu_pair();
    config probe = base;
    probe.record = true;
    bool acted = false;
    return run_cci_main(x, y, 600, probe, 120, [&](pid_t run) {
        if (!acted && shared().posts.load() >= 20) {
            acted = true;
            *acted_at = monotonic_seconds();
            act(run, shared().sub_pid.load());
        }
    });
}

// One line of the main process's output, in order.
enum class line_kind {
    exact,      // the whole line after "[L2Cache][E][cci_main][#]"
    sub_report, // a report on the sub process: the head, then the tail (a pattern) whole; the pid
                // in the head is the run's sub, and a cycle the tail names is the run's last
    failed,     // the FAILED line, with fail step 0
};

struct expected_line {
    line_kind kind;
    std::string text;
};

// A sub process that dies or stops once 20 cycles have passed.
struct lost_sub_case {
    int signal; // what the sub process is sent
    int timer_create_errno = 0;
    bool host_ignores_sigchld = false;
    std::vector<expected_line> lines;
    // A dead sub ends the run within the liveness bound; a stopped one only after the ten seconds
    // of the cycle-wait bound and the teardown's polls.
    bool stopped = false;
    // Its pid may belong to another process by now: the teardown must send it nothing.
    bool no_sigquit = false;
    // Reaped at once by the kernel, the sub may be found gone by the main process's next step
    // signal (no such process) before the bound looks: the first line then names that send.
    bool next_send_may_find_it_gone = false;
    int32_t category = CCI_PAIR_CATEGORY_SUB_LOST;
};

// The main process's step signal to the sub, refused because no process has its pid any more.
bool is_send_to_a_gone_sub(const std::string &line)
{
    std::smatch match;
    static const std::regex pattern(
        R"(\[L2Cache\]\[E\]\[cci_main\]\[#\]signal (\d+) to pid (\d+) not sent, errno: (\d+))");
    return std::regex_match(line, match, pattern) && std::stoi(match[2]) == shared().sub_pid.load() &&
           std::stoi(match[3]) == ESRCH;
}

// Each case is noticed, reported as its lines say, and fails the test in its time.
void expect_lost_sub_noticed(const lost_sub_case &c)
{
    config base;
    base.timer_create_errno = c.timer_create_errno;
    base.host_ignores_sigchld = c.host_ignores_sigchld;
    double acted_at = 0;
    child_result run =
        run_and_disturb([&](pid_t, pid_t sub) { (void)syscall(SYS_kill, sub, c.signal); }, &acted_at, base);
    double after_act = monotonic_seconds() - acted_at;
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 1);
    if (c.stopped) {
        // Ten seconds of the bound and the 100 teardown polls of 200 ms.
        EXPECT_GE(after_act, 29.5);
        // The run's elapsed time ends when the cycle is given up, before the teardown; it began a
        // few cycles before the stop, so it bounds the time from the stop from above.
        EXPECT_LE(shared().stats.elapsed_usec, kLivenessAllowance * kStalledCycleSec * 1e6)
            << "from the start of the run to giving the cycle up";
    } else {
        EXPECT_LE(after_act, kLivenessAllowance * kDeadSubEndSec) << "from the kill to the end of the run";
    }
    std::vector<std::string> lines = split_lines(without_line_numbers(run.main_output));
    ASSERT_EQ(lines.size(), c.lines.size()) << run.main_output;
    auto [x, y] = cpu_pair();
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        const expected_line &want = c.lines[i];
        if (i == 0 && c.next_send_may_find_it_gone && is_send_to_a_gone_sub(lines[i])) {
            continue;
        }
        if (want.kind == line_kind::exact) {
            EXPECT_EQ(lines[i], "[L2Cache][E][cci_main][#]" + want.text);
        } else if (want.kind == line_kind::failed) {
            expect_failed_line(lines[i], x, y, 0);
        } else {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(lines[i], match, sub_line(want.text))) << lines[i];
            EXPECT_EQ(std::stoi(match[1]), shared().sub_pid.load());
            if (match.size() > 2) {
                EXPECT_EQ(std::stoull(match[2]), shared().stats.cycles);
            }
        }
    }
    EXPECT_EQ(shared().stats.fail_step, 0);
    ASSERT_EQ(shared().figures_result, 0);
    EXPECT_EQ(shared().figures.category, c.category);
    EXPECT_EQ(run.sub_output, "");
    if (c.no_sigquit) {
        std::vector<int> signals = signals_of(engine_probe::events());
        EXPECT_EQ(std::count(signals.begin(), signals.end(), SIGQUIT), 0);
    }
    expect_clean_end(run);
}

const expected_line kFailedLine = {line_kind::failed, ""};

TEST(LostSub, a_killed_sub_is_noticed_reported_and_the_test_fails)
{
    expect_lost_sub_noticed(
        {.signal = SIGKILL, .lines = {{line_kind::sub_report, R"(killed in cycle (\d+), signal: 9)"}, kFailedLine}});
}

// timer_create takes a slot of the signal queue: a full queue leaves the run without its timer, and
// the waits then bound themselves.
TEST(LostSub, without_a_timer_a_killed_sub_is_still_noticed_within_the_bound)
{
    expect_lost_sub_noticed(
        {.signal = SIGKILL,
         .timer_create_errno = EAGAIN,
         .lines = {{line_kind::exact, "cycle wait bound unavailable, errno: " + std::to_string(EAGAIN)},
                   {line_kind::sub_report, R"(killed in cycle (\d+), signal: 9)"},
                   kFailedLine}});
}

TEST(LostSub, a_sub_the_kernel_reaped_for_a_host_that_ignores_sigchld_is_gone_and_gets_no_sigquit)
{
    expect_lost_sub_noticed(
        {.signal = SIGKILL,
         .host_ignores_sigchld = true,
         .lines = {{line_kind::sub_report, R"(is gone in cycle (\d+), errno: )" + std::to_string(ECHILD)}, kFailedLine},
         .no_sigquit = true,
         .next_send_may_find_it_gone = true});
}

TEST(LostSub, a_stopped_sub_is_given_up_after_ten_seconds_then_killed)
{
    expect_lost_sub_noticed({.signal = SIGSTOP,
                             .lines = {{line_kind::sub_report, R"(alive, no outcome of cycle (\d+) in 10 sec)"},
                                       kFailedLine,
                                       {line_kind::sub_report, "did not end on SIGQUIT, killed"}},
                             .stopped = true,
                             .category = CCI_PAIR_CATEGORY_SUB_STALLED});
}

TEST(LostSub, a_sub_that_ignores_sigquit_is_killed_after_the_polls_and_the_result_stands)
{
    auto [x, y] = cpu_pair();
    config probe;
    probe.sub_ignores_sigquit = true;
    child_result run = run_cci_main(x, y, 0, probe);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    std::vector<std::string> lines = split_lines(without_line_numbers(run.main_output));
    ASSERT_EQ(lines.size(), 1u) << run.main_output;
    EXPECT_TRUE(std::regex_match(lines[0], sub_line("did not end on SIGQUIT, killed"))) << lines[0];
    EXPECT_GE(run.seconds, 20.0);
    expect_clean_end(run);
}

TEST(LostSub, the_sub_does_not_outlive_a_killed_main_process)
{
    double acted_at = 0;
    pid_t sub = 0;
    child_result run = run_and_disturb(
        [&](pid_t main, pid_t sub_pid) {
            sub = sub_pid;
            (void)syscall(SYS_kill, main, SIGKILL);
        },
        &acted_at);
    EXPECT_EQ(run.term_signal, SIGKILL);
    ASSERT_GT(sub, 0);
    // This process is a subreaper: the orphan comes here.
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 5000 && got == 0; ++i) {
        got = waitpid(sub, &status, WNOHANG);
        if (got == 0) {
            (void)usleep(2000);
        }
    }
    if (got != sub) {
        end_leftover_sub(sub);
    }
    ASSERT_EQ(got, sub) << "the sub process outlived its main process";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(engine_probe::no_child_left());
}

TEST(LostSub, a_signal_before_the_sub_handlers_waits_for_them)
{
    // The new sub process sends itself SIGQUIT before it has run anything: held back, it reaches
    // the handler instead of its default action ending the process, and since it is not the main
    // process's stop request the handler drops and counts it; the test goes on and passes.
    auto [x, y] = cpu_pair();
    config probe;
    probe.sub_quits_at_once = true;
    child_result run = run_cci_main(x, y, 0, probe);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0) << run.main_output;
    EXPECT_EQ(run.main_output, "");
    EXPECT_EQ(
        without_line_numbers(run.sub_output),
        "[L2Cache][E][cci_process_sub_sign][#]ignored 1 protocol signal(s) from outside the pair, first from pid " +
            std::to_string(shared().sub_pid.load()) + "\n");
    expect_clean_end(run);
}

TEST(PairRunEnd, the_buffer_is_detached_and_late_signals_find_nothing)
{
    auto [x, y] = cpu_pair();
    engine_probe::reset_shared();
    child_result run = engine_probe::run_child(
        [x = x, y = y] {
            int32_t result = cci_main(x, y, 0);
            g_info.fail_step = 77;
            g_info.cycle_done = 5;
            for (int sig : {SIG_MAIN_START, SIG_MAIN_STEP_TWO_OK, SIG_MAIN_STEP_TWO_FAIL, SIG_MAIN_STEP_FOUR_OK,
                            SIG_MAIN_STEP_FOUR_FAIL}) {
                (void)raise(sig);
            }
            char maps[65536];
            size_t size = engine_probe::read_small_file("/proc/self/maps", maps, sizeof(maps));
            engine_probe::shared().extra[0] = result;
            engine_probe::shared().extra[1] = g_info.fail_step;
            engine_probe::shared().extra[2] = g_info.cycle_done;
            engine_probe::shared().extra[3] = sem_trywait(&g_info.sem);
            engine_probe::shared().extra[4] = g_info.global_mem == nullptr;
            engine_probe::shared().extra[5] = std::string(maps, size).find("SYSV") != std::string::npos;
            return 0;
        },
        60, config{});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0) << "a late protocol signal ended the process";
    EXPECT_EQ(shared().extra[0], 0);
    EXPECT_EQ(shared().extra[1], 77);
    EXPECT_EQ(shared().extra[2], 5);
    EXPECT_EQ(shared().extra[3], -1) << "a late signal posted the semaphore";
    EXPECT_EQ(shared().extra[4], 1);
    EXPECT_EQ(shared().extra[5], 0) << "the segment is still attached";
    EXPECT_EQ(run.main_output, "");
}

} // namespace

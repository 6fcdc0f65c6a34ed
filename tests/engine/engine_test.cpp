// The pair coherency engine with real processes on this machine's CPUs: the handshake, its failure
// reports, the run-time check, and a sub process that dies, stops or will not quit.
#include "cohprobe.h"
#include "common/stdout_capture.h"
#include "engine/cycle_loop.h"
#include "engine/cycle_wait_bound.h"
#include "engine/foreign_signals.h"
#include "engine/handshake.h"
#include "engine/pair_protocol.h"
#include "engine/pair_state.h"
#include "engine_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <semaphore.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace cohprobe;
using cohprobe_test::capture_stdout;
using cohprobe_test::split_lines;
using cohprobe_test::without_line_numbers;
using engine_probe::bytes_at;
using engine_probe::child_result;
using engine_probe::config;
using engine_probe::cpu_pair;
using engine_probe::event;
using engine_probe::kPost;
using engine_probe::run_cci_main;
using engine_probe::shared;

namespace {

const std::vector<int> kPassingCycle = {SIG_MAIN_START,    SIG_SUB_STEP_TWO,      SIG_MAIN_STEP_TWO_OK,
                                        SIG_SUB_STEP_FOUR, SIG_MAIN_STEP_FOUR_OK, kPost};
const uint8_t kFixedPatterns[] = {0x5A, 0xA5, 0x3C, 0x0F};

std::vector<int> signals_of(const std::vector<event> &events)
{
    std::vector<int> signals;
    for (const event &e : events) {
        signals.push_back(e.signal);
    }
    return signals;
}

std::vector<int> passing_cycles(int count)
{
    std::vector<int> signals;
    for (int i = 0; i < count; ++i) {
        signals.insert(signals.end(), kPassingCycle.begin(), kPassingCycle.end());
    }
    return signals;
}

std::string pair_text(int x, int y)
{
    return std::to_string(x) + "," + std::to_string(y);
}

// The FAILED line, checked against the elapsed time the run itself recorded.
void expect_failed_line(const std::string &line, int x, int y, int fail_step)
{
    std::smatch match;
    std::regex failed(
        R"(\[L2Cache\]\[E\]\[cci_main\]\[#\]CCI single test FAILED\. actually: (-?\d+) sec (-?\d+) usec\. )"
        R"(cpu_pair:)" +
        pair_text(x, y) + R"(\. Fail step:)" + std::to_string(fail_step) + R"(\.)");
    ASSERT_TRUE(std::regex_match(line, match, failed)) << line;
    int64_t elapsed = shared().stats.elapsed_usec;
    EXPECT_EQ(std::stoll(match[1]), elapsed / 1000000);
    EXPECT_EQ(std::stoll(match[2]), elapsed % 1000000);
}

// A sub process that outlived its run has come to this process (a subreaper); it is ended here so
// that one failing test does not leave it running.
void end_leftover_sub(pid_t sub)
{
    if (sub > 0 && waitpid(sub, nullptr, WNOHANG) == 0) {
        (void)syscall(SYS_kill, sub, SIGKILL);
        (void)waitpid(sub, nullptr, 0);
    }
}

void expect_clean_end(const child_result &run)
{
    EXPECT_FALSE(run.overran);
    EXPECT_FALSE(shared().children_left) << "the run process still had a child";
    EXPECT_TRUE(engine_probe::no_child_left()) << "a process of the run outlived it";
    pid_t sub = shared().sub_pid.load();
    ASSERT_GT(sub, 0);
    EXPECT_EQ(syscall(SYS_kill, sub, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    end_leftover_sub(sub);
}

double monotonic_seconds()
{
    struct timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// ---- pure parts -----------------------------------------------------------------------------------

struct elapsed_case {
    int64_t usec;
    int64_t sec_part;
    int64_t usec_part;
};

TEST(ElapsedSplit, whole_seconds_and_remaining_microseconds_truncated_toward_zero)
{
    const elapsed_case cases[] = {
        {3250000, 3, 250000}, {0, 0, 0}, {999999, 0, 999999}, {1000000, 1, 0}, {-1500000, -1, -500000},
    };
    for (const elapsed_case &c : cases) {
        elapsed_parts parts = split_elapsed_usec(c.usec);
        EXPECT_EQ(parts.sec, c.sec_part) << c.usec;
        EXPECT_EQ(parts.usec, c.usec_part) << c.usec;
    }
}

TEST(LastStats, null_record_is_reported_and_refused)
{
    int32_t result = 0;
    EXPECT_EQ(without_line_numbers(capture_stdout([&] { result = get_cci_last_stats(nullptr); })),
              "[L2Cache][E][get_cci_last_stats][#]invalid param\n");
    EXPECT_EQ(result, -1);
}

TEST(LastStats, nothing_to_give_before_this_process_ran_a_test)
{
    // The pair tests of this program all run in forked processes.
    cci_stats stats = {7, 7, 7};
    std::string output = capture_stdout([&] { EXPECT_EQ(get_cci_last_stats(&stats), -1); });
    EXPECT_EQ(output, "");
    EXPECT_EQ(stats.cycles, 7u);
}

TEST(RandomPattern, null_table_is_reported_and_zero_count_reads_nothing)
{
    int32_t result = 0;
    EXPECT_EQ(without_line_numbers(capture_stdout([&] { result = get_random_pattern(nullptr, 4); })),
              "[L2Cache][E][get_random_pattern][#][get_random_pattern] para(pattern_table) is null\n");
    EXPECT_EQ(result, -1);
    uint32_t table[2] = {0x11111111u, 0x22222222u};
    EXPECT_EQ(capture_stdout([&] { result = get_random_pattern(table, 0); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(table[0], 0x11111111u);
    EXPECT_EQ(table[1], 0x22222222u);
}

// ---- handlers, called directly with a buffer of this process --------------------------------------

class Handlers : public ::testing::Test {
protected:
    static constexpr pid_t kSubPid = 424242;
    static constexpr pid_t kMainPid = 434343;
    uint8_t buffer[kSharedMemSize] = {};

    void SetUp() override
    {
        engine_probe::reset_shared();
        engine_probe::current().record = true;
        engine_probe::current().dry_kills = true;
        ASSERT_EQ(sem_init(&g_info.sem, 0, 0), 0);
        g_info.global_mem = buffer;
        g_info.sub_pid = kSubPid;
        g_info.main_pid = kMainPid;
        g_info.pattern_index = 0; // the main side's pattern of the first cycle, 0x5A
        g_info.cycle_done = 0;
        g_info.fail_step = kCycleRunning;
    }
    void TearDown() override
    {
        g_info.global_mem = nullptr;
        engine_probe::current() = config{};
    }
    void fill(uint8_t value) { memset(buffer, value, sizeof(buffer)); }
    // The installed handler of one side, as the kernel would call it.
    static void enter_handler(bool main_side, int sig, siginfo_t *info)
    {
        if (main_side) {
            cci_main_signal_entry(sig, info, nullptr);
        } else {
            cci_sub_signal_entry(sig, info, nullptr);
        }
    }
    bool buffer_is(uint8_t value) const
    {
        for (uint8_t byte : buffer) {
            if (byte != value) {
                return false;
            }
        }
        return true;
    }
    int posts() const
    {
        int count = 0;
        while (sem_trywait(&g_info.sem) == 0) {
            ++count;
        }
        return count;
    }
    // Sends recorded, posts excluded.
    std::vector<std::pair<pid_t, int>> sends() const
    {
        std::vector<std::pair<pid_t, int>> out;
        for (const event &e : engine_probe::events()) {
            if (e.signal != kPost) {
                out.emplace_back(e.target, e.signal);
            }
        }
        return out;
    }
};

struct outcome_case {
    int sig;
    int32_t fail_step;
};

TEST_F(Handlers, main_outcome_signals_set_done_and_step_then_post_once)
{
    const outcome_case cases[] = {
        {SIG_MAIN_STEP_TWO_FAIL, 2}, {SIG_MAIN_STEP_FOUR_FAIL, 4}, {SIG_MAIN_STEP_FOUR_OK, kCyclePassed}};
    for (const outcome_case &c : cases) {
        g_info.cycle_done = 0;
        g_info.fail_step = kCycleRunning;
        fill(0x77);
        cci_process_main_sign(c.sig);
        EXPECT_EQ(g_info.cycle_done, 1) << c.sig;
        EXPECT_EQ(g_info.fail_step, c.fail_step) << c.sig;
        EXPECT_EQ(posts(), 1) << c.sig;
        EXPECT_TRUE(buffer_is(0x77)) << c.sig;
    }
    EXPECT_TRUE(sends().empty());
}

TEST_F(Handlers, start_fills_the_pattern_and_hands_over_to_the_sub)
{
    cci_process_main_sign(SIG_MAIN_START);
    EXPECT_TRUE(buffer_is(0x5A));
    EXPECT_EQ(sends(), (std::vector<std::pair<pid_t, int>>{{kSubPid, SIG_SUB_STEP_TWO}}));
    EXPECT_EQ(posts(), 0);
}

TEST_F(Handlers, step_three_refills_the_pattern_when_all_bytes_hold_the_complement)
{
    fill(0xA5);
    std::string output = capture_stdout([] { cci_process_main_sign(SIG_MAIN_STEP_TWO_OK); });
    EXPECT_EQ(output, "");
    EXPECT_TRUE(buffer_is(0x5A));
    EXPECT_EQ(sends(), (std::vector<std::pair<pid_t, int>>{{kSubPid, SIG_SUB_STEP_FOUR}}));
    EXPECT_EQ(posts(), 0);
}

TEST_F(Handlers, step_three_mismatch_reports_the_lowest_offset_and_fails_without_sending)
{
    fill(0xA5);
    buffer[400] = 0x22;
    buffer[300] = 0x11;
    std::string output = capture_stdout([] { cci_process_main_sign(SIG_MAIN_STEP_TWO_OK); });
    EXPECT_EQ(without_line_numbers(output),
              "[L2Cache][E][cmp_global_mem_reverse][#]error. expect:0xa5, ectually:0x11\n");
    EXPECT_EQ(g_info.fail_step, 3);
    EXPECT_EQ(g_info.cycle_done, 1);
    EXPECT_EQ(posts(), 1);
    EXPECT_TRUE(sends().empty());
    EXPECT_EQ(buffer[300], 0x11);
}

TEST_F(Handlers, sub_step_two_advances_its_index_and_answers_with_the_complement)
{
    g_info.pattern_index = 1; // the sub side moves to entry 2, 0x3C
    fill(0x3C);
    cci_process_sub_sign(SIG_SUB_STEP_TWO);
    EXPECT_EQ(g_info.pattern_index, 2);
    EXPECT_TRUE(buffer_is(0xC3));
    EXPECT_EQ(sends(), (std::vector<std::pair<pid_t, int>>{{kMainPid, SIG_MAIN_STEP_TWO_OK}}));
}

TEST_F(Handlers, sub_step_two_mismatch_leaves_the_buffer_as_found)
{
    g_info.pattern_index = -1;
    fill(0x5A);
    buffer[9] = 0x05;
    std::string output = capture_stdout([] { cci_process_sub_sign(SIG_SUB_STEP_TWO); });
    EXPECT_EQ(without_line_numbers(output), "[L2Cache][E][cmp_global_mem][#]error. expect:0x5a, ectually:0x 5\n");
    EXPECT_EQ(sends(), (std::vector<std::pair<pid_t, int>>{{kMainPid, SIG_MAIN_STEP_TWO_FAIL}}));
    EXPECT_EQ(buffer[9], 0x05);
    EXPECT_EQ(buffer[10], 0x5A);
}

TEST_F(Handlers, sub_step_four_answers_ok_or_fail_without_moving_its_index)
{
    fill(0x5A);
    cci_process_sub_sign(SIG_SUB_STEP_FOUR);
    buffer[1023] = 0xEE;
    std::string output = capture_stdout([] { cci_process_sub_sign(SIG_SUB_STEP_FOUR); });
    EXPECT_EQ(without_line_numbers(output), "[L2Cache][E][cmp_global_mem][#]error. expect:0x5a, ectually:0xee\n");
    EXPECT_EQ(g_info.pattern_index, 0);
    EXPECT_EQ(sends(), (std::vector<std::pair<pid_t, int>>{{kMainPid, SIG_MAIN_STEP_FOUR_OK},
                                                           {kMainPid, SIG_MAIN_STEP_FOUR_FAIL}}));
}

TEST_F(Handlers, signals_they_do_not_handle_change_nothing)
{
    fill(0x5A);
    for (int sig : {SIGUSR1, SIG_WAIT_TICK, SIG_SUB_STEP_TWO, SIG_SUB_STEP_FOUR}) {
        cci_process_main_sign(sig);
    }
    for (int sig : {SIGUSR1, SIG_WAIT_TICK, SIG_MAIN_START, SIG_MAIN_STEP_FOUR_OK}) {
        cci_process_sub_sign(sig);
    }
    EXPECT_TRUE(buffer_is(0x5A));
    EXPECT_EQ(g_info.pattern_index, 0);
    EXPECT_EQ(g_info.cycle_done, 0);
    EXPECT_EQ(g_info.fail_step, kCycleRunning);
    EXPECT_EQ(posts(), 0);
    EXPECT_TRUE(sends().empty());
}

TEST_F(Handlers, without_a_buffer_every_protocol_signal_is_without_effect)
{
    g_info.global_mem = nullptr;
    for (int sig : {SIG_MAIN_START, SIG_MAIN_STEP_TWO_OK, SIG_MAIN_STEP_TWO_FAIL, SIG_MAIN_STEP_FOUR_OK,
                    SIG_MAIN_STEP_FOUR_FAIL}) {
        cci_process_main_sign(sig);
    }
    cci_process_sub_sign(SIG_SUB_STEP_TWO);
    cci_process_sub_sign(SIG_SUB_STEP_FOUR);
    EXPECT_EQ(g_info.pattern_index, 0);
    EXPECT_EQ(g_info.cycle_done, 0);
    EXPECT_EQ(g_info.fail_step, kCycleRunning);
    EXPECT_EQ(posts(), 0);
    EXPECT_TRUE(sends().empty());
}

// ---- whole runs -------------------------------------------------------------------------------------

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

std::regex sub_line(const std::string &what)
{
    auto [x, y] = cpu_pair();
    return std::regex(R"(\[L2Cache\]\[E\]\[cci_main\]\[#\]sub process (\d+) of cpu_pair:)" + pair_text(x, y) + " " +
                      what);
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
};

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
         .no_sigquit = true});
}

TEST(LostSub, a_stopped_sub_is_given_up_after_ten_seconds_then_killed)
{
    expect_lost_sub_noticed({.signal = SIGSTOP,
                             .lines = {{line_kind::sub_report, R"(alive, no outcome of cycle (\d+) in 10 sec)"},
                                       kFailedLine,
                                       {line_kind::sub_report, "did not end on SIGQUIT, killed"}},
                             .stopped = true});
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

// ---- protocol signals from outside the pair, and the installation of the handlers ---------------

enum class sender { partner, self, outsider };

struct sender_case {
    const char *name;
    bool main_side;
    int sig;
    int code;
    sender from;
    uint8_t buffer_before; // what the step finds, so that a step taken shows as a send or a post
    int32_t index_before;
    bool acts;
};

constexpr pid_t kOutsiderPid = 515151;

const sender_case kSenderCases[] = {
    {"main_start_raised_by_itself", true, SIG_MAIN_START, SI_TKILL, sender::self, 0x00, 0, true},
    {"main_start_killed_by_itself", true, SIG_MAIN_START, SI_USER, sender::self, 0x00, 0, true},
    {"main_two_ok_from_the_sub", true, SIG_MAIN_STEP_TWO_OK, SI_USER, sender::partner, 0xA5, 0, true},
    {"main_two_fail_from_the_sub", true, SIG_MAIN_STEP_TWO_FAIL, SI_USER, sender::partner, 0x77, 0, true},
    {"main_four_ok_from_the_sub", true, SIG_MAIN_STEP_FOUR_OK, SI_USER, sender::partner, 0x77, 0, true},
    {"main_start_from_an_outsider", true, SIG_MAIN_START, SI_USER, sender::outsider, 0x00, 0, false},
    {"main_two_ok_from_an_outsider", true, SIG_MAIN_STEP_TWO_OK, SI_USER, sender::outsider, 0xA5, 0, false},
    {"main_two_fail_from_an_outsider", true, SIG_MAIN_STEP_TWO_FAIL, SI_USER, sender::outsider, 0x77, 0, false},
    {"main_four_ok_from_an_outsider", true, SIG_MAIN_STEP_FOUR_OK, SI_USER, sender::outsider, 0x77, 0, false},
    {"main_four_fail_from_an_outsider", true, SIG_MAIN_STEP_FOUR_FAIL, SI_USER, sender::outsider, 0x77, 0, false},
    // rt_sigqueueinfo lets any process claim any pid under these codes.
    {"main_two_fail_queued_in_the_subs_name", true, SIG_MAIN_STEP_TWO_FAIL, SI_QUEUE, sender::partner, 0x77, 0, false},
    {"main_start_queued_in_its_own_name", true, SIG_MAIN_START, SI_QUEUE, sender::self, 0x00, 0, false},
    {"main_four_fail_with_a_kernel_code", true, SIG_MAIN_STEP_FOUR_FAIL, SI_KERNEL, sender::partner, 0x77, 0, false},
    {"sub_two_from_main", false, SIG_SUB_STEP_TWO, SI_USER, sender::partner, 0x5A, -1, true},
    {"sub_four_from_main", false, SIG_SUB_STEP_FOUR, SI_USER, sender::partner, 0x5A, 0, true},
    {"sub_four_sent_by_itself", false, SIG_SUB_STEP_FOUR, SI_TKILL, sender::self, 0x5A, 0, true},
    {"sub_two_from_an_outsider", false, SIG_SUB_STEP_TWO, SI_USER, sender::outsider, 0x5A, -1, false},
    {"sub_four_from_an_outsider", false, SIG_SUB_STEP_FOUR, SI_USER, sender::outsider, 0x5A, 0, false},
    {"sub_two_queued_in_mains_name", false, SIG_SUB_STEP_TWO, SI_QUEUE, sender::partner, 0x5A, -1, false},
    // Each side takes only its own signals, whoever sends the other side's.
    {"main_given_the_subs_two_by_the_sub", true, SIG_SUB_STEP_TWO, SI_USER, sender::partner, 0x5A, 0, false},
    {"main_given_the_subs_four_by_itself", true, SIG_SUB_STEP_FOUR, SI_TKILL, sender::self, 0x5A, 0, false},
    {"sub_given_the_mains_start_by_main", false, SIG_MAIN_START, SI_USER, sender::partner, 0x5A, 0, false},
    {"sub_given_the_mains_four_ok_by_main", false, SIG_MAIN_STEP_FOUR_OK, SI_USER, sender::partner, 0x5A, 0, false},
    {"sub_given_the_mains_two_fail_by_itself", false, SIG_MAIN_STEP_TWO_FAIL, SI_TKILL, sender::self, 0x5A, 0, false},
    // SIGQUIT is the main process's stop request alone.
    {"sub_quit_from_an_outsider", false, SIGQUIT, SI_USER, sender::outsider, 0x5A, 0, false},
    {"sub_quit_from_itself", false, SIGQUIT, SI_USER, sender::self, 0x5A, 0, false},
    {"sub_quit_queued_in_mains_name", false, SIGQUIT, SI_QUEUE, sender::partner, 0x5A, 0, false},
};

TEST_F(Handlers, installed_handlers_take_a_step_only_for_the_partner_or_the_process_itself)
{
    for (const sender_case &c : kSenderCases) {
        SCOPED_TRACE(c.name);
        engine_probe::reset_shared();
        (void)posts();
        forget_foreign_signals();
        fill(c.buffer_before);
        g_info.pattern_index = c.index_before;
        g_info.cycle_done = 0;
        g_info.fail_step = kCycleRunning;
        pid_t partner = c.main_side ? kSubPid : kMainPid;
        pid_t self = c.main_side ? kMainPid : getpid();
        siginfo_t info = {};
        info.si_signo = c.sig;
        info.si_code = c.code;
        info.si_pid = c.from == sender::partner ? partner : c.from == sender::self ? self : kOutsiderPid;
        std::string output = capture_stdout([&] { enter_handler(c.main_side, c.sig, &info); });
        EXPECT_EQ(output, "");
        int posted = posts();
        foreign_signals seen = foreign_signals_seen();
        if (c.acts) {
            EXPECT_EQ(sends().size() + static_cast<size_t>(posted), 1u) << "the step was not taken";
            EXPECT_EQ(seen.count, 0u);
            continue;
        }
        EXPECT_TRUE(sends().empty());
        EXPECT_EQ(posted, 0);
        EXPECT_TRUE(buffer_is(c.buffer_before));
        EXPECT_EQ(g_info.pattern_index, c.index_before);
        EXPECT_EQ(g_info.cycle_done, 0);
        EXPECT_EQ(g_info.fail_step, kCycleRunning);
        EXPECT_EQ(seen.count, 1u);
        EXPECT_EQ(seen.first_sender, info.si_pid);
    }
}

// With a full signal queue the kernel delivers kill's signal with SI_USER from pid 0.
struct anonymous_case {
    const char *name;
    bool main_side;
    int sig;
    // The partner's mark as the signal arrives, and whether its sender was dropped.
    int partner_mark;
    bool anonymous;
    bool acts;
};

const anonymous_case kAnonymousCases[] = {
    {"main_two_ok_that_the_sub_marked", true, SIG_MAIN_STEP_TWO_OK, SIG_MAIN_STEP_TWO_OK, true, true},
    {"main_four_ok_that_the_sub_marked", true, SIG_MAIN_STEP_FOUR_OK, SIG_MAIN_STEP_FOUR_OK, true, true},
    {"main_two_fail_that_the_sub_marked", true, SIG_MAIN_STEP_TWO_FAIL, SIG_MAIN_STEP_TWO_FAIL, true, true},
    {"sub_two_that_main_marked", false, SIG_SUB_STEP_TWO, SIG_SUB_STEP_TWO, true, true},
    {"sub_four_that_main_marked", false, SIG_SUB_STEP_FOUR, SIG_SUB_STEP_FOUR, true, true},
    // A third process's signal while the partner has sent nothing, or something else.
    {"main_two_fail_unmarked", true, SIG_MAIN_STEP_TWO_FAIL, 0, true, false},
    {"main_four_fail_while_the_sub_marked_four_ok", true, SIG_MAIN_STEP_FOUR_FAIL, SIG_MAIN_STEP_FOUR_OK, true, false},
    {"main_two_ok_while_the_sub_marked_two_fail", true, SIG_MAIN_STEP_TWO_OK, SIG_MAIN_STEP_TWO_FAIL, true, false},
    {"sub_two_unmarked", false, SIG_SUB_STEP_TWO, 0, true, false},
    {"sub_four_while_main_marked_two", false, SIG_SUB_STEP_FOUR, SIG_SUB_STEP_TWO, true, false},
    {"main_start_marked_by_nobody", true, SIG_MAIN_START, SIG_MAIN_START, true, false},
    // The partner's own signal after a copy of it was taken in its stead: the mark is used up.
    {"main_two_ok_from_the_sub_after_its_mark_was_used", true, SIG_MAIN_STEP_TWO_OK, 0, false, false},
    {"sub_four_from_main_after_its_mark_was_used", false, SIG_SUB_STEP_FOUR, 0, false, false},
};

TEST_F(Handlers, a_signal_without_its_sender_is_a_step_only_when_the_partners_mark_names_it)
{
    for (const anonymous_case &c : kAnonymousCases) {
        SCOPED_TRACE(c.name);
        engine_probe::reset_shared();
        (void)posts();
        forget_foreign_signals();
        handshake_marks marks = {};
        (c.main_side ? marks.by_sub : marks.by_main) = c.partner_mark;
        g_marks = &marks;
        fill(c.main_side ? 0xA5 : 0x5A);
        // Step two moves the sub's index to the first pattern, step four finds it there.
        g_info.pattern_index = !c.main_side && c.sig == SIG_SUB_STEP_TWO ? -1 : 0;
        g_info.cycle_done = 0;
        g_info.fail_step = kCycleRunning;
        siginfo_t info = {};
        info.si_signo = c.sig;
        info.si_code = SI_USER;
        info.si_pid = c.anonymous ? 0 : c.main_side ? kSubPid : kMainPid;
        std::string output = capture_stdout([&] { enter_handler(c.main_side, c.sig, &info); });
        g_marks = nullptr;
        EXPECT_EQ(output, "");
        int posted = posts();
        std::vector<std::pair<pid_t, int>> sent = sends();
        foreign_signals seen = foreign_signals_seen();
        if (c.acts) {
            ASSERT_EQ(sent.size() + static_cast<size_t>(posted), 1u) << "the step was not taken";
            EXPECT_EQ(c.main_side ? marks.by_sub : marks.by_main, 0) << "the mark was not used up";
            if (!sent.empty()) {
                // The reply is marked for the partner in turn.
                EXPECT_EQ(c.main_side ? marks.by_main : marks.by_sub, sent[0].second);
            }
            EXPECT_EQ(seen.count, 0u);
            EXPECT_EQ(seen.anonymous, 1u);
            EXPECT_EQ(seen.anonymous_taken, 1u);
            continue;
        }
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(posted, 0);
        EXPECT_EQ(g_info.cycle_done, 0);
        EXPECT_EQ(g_info.fail_step, kCycleRunning);
        EXPECT_EQ(c.main_side ? marks.by_sub : marks.by_main, c.partner_mark) << "a dropped signal used the mark";
        EXPECT_EQ(seen.anonymous_taken, 0u);
        EXPECT_EQ(seen.anonymous + seen.count, 1u);
        EXPECT_EQ(seen.anonymous, c.anonymous ? 1u : 0u);
    }
}

TEST_F(Handlers, dropped_signals_are_all_counted_and_the_first_sender_kept)
{
    forget_foreign_signals();
    siginfo_t info = {};
    info.si_code = SI_USER;
    for (pid_t from : {kOutsiderPid, kOutsiderPid + 1, kSubPid, kOutsiderPid + 2}) {
        info.si_pid = from;
        cci_main_signal_entry(SIG_MAIN_STEP_FOUR_OK, &info, nullptr);
    }
    foreign_signals seen = foreign_signals_seen();
    EXPECT_EQ(seen.count, 3u);
    EXPECT_EQ(seen.first_sender, kOutsiderPid);
    EXPECT_EQ(posts(), 1) << "the sub's signal among them is a step";
}

// Run by the test process, a third process beside the pair, while the test goes on.
struct outsider_sends {
    pid_t pid = 0;
    int32_t to_main = 0;
    int32_t to_sub = 0;
    uint32_t posts_when_done = 0;
};

constexpr int kOutsiderRounds = 40;
// Each process is sent every protocol signal, its own side's and the other's; the sub process
// SIGQUIT too, which only its main process may send. SIGQUIT to the main process is a user's
// request to end it, as for any command.
constexpr int kMainHandled[] = {SIG_MAIN_START,        SIG_MAIN_STEP_TWO_OK,    SIG_MAIN_STEP_TWO_FAIL,
                                SIG_MAIN_STEP_FOUR_OK, SIG_MAIN_STEP_FOUR_FAIL, SIG_SUB_STEP_TWO,
                                SIG_SUB_STEP_FOUR};
constexpr int kSubHandled[] = {SIG_SUB_STEP_TWO,      SIG_SUB_STEP_FOUR,      SIGQUIT,
                               SIG_MAIN_START,        SIG_MAIN_STEP_TWO_OK,   SIG_MAIN_STEP_TWO_FAIL,
                               SIG_MAIN_STEP_FOUR_OK, SIG_MAIN_STEP_FOUR_FAIL};

outsider_sends send_from_outside(pid_t main, pid_t sub)
{
    outsider_sends sends;
    sends.pid = fork();
    if (sends.pid == 0) {
        int32_t to_main = 0;
        int32_t to_sub = 0;
        for (int round = 0; round < kOutsiderRounds; ++round) {
            for (int sig : kMainHandled) {
                to_main += syscall(SYS_kill, main, sig) == 0 ? 1 : 0;
            }
            for (int sig : kSubHandled) {
                // A standard signal that is still pending when it comes again is one signal:
                // SIGQUIT is sent once, so that every signal sent is one the sub counts.
                if (sig == SIGQUIT && round > 0) {
                    continue;
                }
                to_sub += syscall(SYS_kill, sub, sig) == 0 ? 1 : 0;
            }
        }
        shared().extra[0] = to_main;
        shared().extra[1] = to_sub;
        shared().extra[2] = static_cast<int32_t>(shared().posts.load());
        _exit(0);
    }
    int status = 0;
    (void)waitpid(sends.pid, &status, 0);
    sends.to_main = shared().extra[0];
    sends.to_sub = shared().extra[1];
    sends.posts_when_done = static_cast<uint32_t>(shared().extra[2]);
    return sends;
}

std::string ignored_line(const char *tag, int32_t count, pid_t from)
{
    return std::string("[L2Cache][E][") + tag + "][#]ignored " + std::to_string(count) +
           " protocol signal(s) from outside the pair, first from pid " + std::to_string(from) + "\n";
}

TEST(ForeignSignals, a_third_process_changes_neither_verdict_nor_buffer_and_each_side_names_it_once)
{
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    outsider_sends sends;
    child_result run = run_cci_main(x, y, 1, probe, 120, [&](pid_t main) {
        if (sends.pid == 0 && shared().posts.load() >= 20) {
            sends = send_from_outside(main, shared().sub_pid.load());
        }
    });
    ASSERT_GT(sends.pid, 0) << "the run ended before the outsider could send";
    ASSERT_GT(sends.to_main, 0);
    ASSERT_GT(sends.to_sub, 0);
    // Both processes took more steps after the last send, so every signal sent had reached them
    // before they counted.
    ASSERT_GE(shared().posts.load(), sends.posts_when_done + 2);

    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(shared().result, 0);
    EXPECT_EQ(shared().stats.fail_step, kCyclePassed);
    EXPECT_EQ(without_line_numbers(run.main_output), ignored_line("cci_main", sends.to_main, sends.pid));
    EXPECT_EQ(without_line_numbers(run.sub_output), ignored_line("cci_process_sub_sign", sends.to_sub, sends.pid));

    // The recorded part of the run is a plain row of passing cycles, with P, ~P, P in the buffer
    // at each hand-over.
    std::vector<event> events = engine_probe::events();
    ASSERT_GE(events.size(), 20 * kPassingCycle.size());
    size_t whole = events.size() / kPassingCycle.size() * kPassingCycle.size();
    std::vector<event> cycles(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(whole));
    EXPECT_EQ(signals_of(cycles), passing_cycles(static_cast<int>(whole / kPassingCycle.size())));
    std::vector<uint8_t> p = bytes_at(cycles, SIG_SUB_STEP_TWO);
    std::vector<uint8_t> reverse = bytes_at(cycles, SIG_MAIN_STEP_TWO_OK);
    std::vector<uint8_t> again = bytes_at(cycles, SIG_SUB_STEP_FOUR);
    ASSERT_EQ(reverse.size(), p.size());
    ASSERT_EQ(again.size(), p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(reverse[i], static_cast<uint8_t>(p[i] ^ 0xFF)) << i;
        EXPECT_EQ(again[i], p[i]) << i;
    }
    expect_clean_end(run);
}

TEST(ForeignSignals, without_outsiders_neither_side_prints_anything)
{
    // The count starts afresh at each set-up: a second test in the same process says nothing of the
    // signals the first one dropped.
    auto [x, y] = cpu_pair();
    engine_probe::reset_shared();
    child_result run = engine_probe::run_child(
        [x = x, y = y] {
            shared().extra[0] = cci_main(x, y, 0);
            siginfo_t info = {};
            info.si_code = SI_USER;
            info.si_pid = kOutsiderPid;
            cci_main_signal_entry(SIG_MAIN_STEP_FOUR_OK, &info, nullptr);
            shared().extra[1] = static_cast<int32_t>(foreign_signals_seen().count);
            shared().extra[2] = cci_main(x, y, 0);
            return 0;
        },
        60, config{});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(shared().extra[0], 0);
    EXPECT_EQ(shared().extra[1], 1);
    EXPECT_EQ(shared().extra[2], 0);
    EXPECT_EQ(run.main_output, "");
    EXPECT_EQ(run.sub_output, "");
}

// ---- a full signal queue ------------------------------------------------------------------------

// Queued signals count against one limit per user (RLIMIT_SIGPENDING); root's is shared by every
// root process of the machine, so the flood runs as a user of its own with a small limit, and only
// that user's queue is ever full.
constexpr uid_t kFloodUid = 61913;
constexpr rlim_t kFloodPending = 8;
constexpr int kFloodSignal = 40;

// A helper of the test, of the same user, that holds kFloodSignal and queues it to itself until
// the user's queue is full; it then tells fd and waits to be killed.
pid_t fill_signal_queue(int ready_fd)
{
    pid_t filler = fork();
    if (filler != 0) {
        return filler;
    }
    sigset_t held;
    (void)sigemptyset(&held);
    (void)sigaddset(&held, kFloodSignal);
    (void)sigprocmask(SIG_BLOCK, &held, nullptr);
    union sigval value = {};
    int queued = 0;
    while (sigqueue(getpid(), kFloodSignal, value) == 0) {
        ++queued;
    }
    char full = errno == EAGAIN && queued == static_cast<int>(kFloodPending) ? 'f' : 'x';
    (void)write(ready_fd, &full, 1);
    for (;;) {
        (void)pause();
    }
}

TEST(FullSignalQueue, a_pair_test_whose_queue_is_full_ends_at_once_failed_with_the_line)
{
    auto [x, y] = cpu_pair();
    engine_probe::reset_shared();
    child_result run = engine_probe::run_child(
        [x = x, y = y] {
            if (getuid() == 0 && (setgid(kFloodUid) != 0 || setuid(kFloodUid) != 0)) {
                return 20;
            }
            struct rlimit small = {kFloodPending, kFloodPending};
            if (setrlimit(RLIMIT_SIGPENDING, &small) != 0) {
                return 21;
            }
            int ready[2];
            if (pipe(ready) != 0) {
                return 22;
            }
            pid_t filler = fill_signal_queue(ready[1]);
            char full = 0;
            if (filler < 0 || read(ready[0], &full, 1) != 1) {
                return 23;
            }
            shared().extra[0] = full;
            shared().extra[1] = static_cast<int32_t>(getpid());
            shared().result = cci_main(x, y, 0);
            (void)get_cci_last_stats(&shared().stats);
            (void)syscall(SYS_kill, filler, SIGKILL);
            (void)waitpid(filler, nullptr, 0);
            shared().children_left = !engine_probe::no_child_left();
            return 0;
        },
        60, config{});
    ASSERT_FALSE(run.overran) << "the pair test hung on the full queue";
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(run.exit_status, 0) << "the flood could not be set up";
    ASSERT_EQ(shared().extra[0], 'f') << "the queue did not fill to its limit";
    EXPECT_EQ(shared().result, -1);
    EXPECT_EQ(shared().stats.cycles, 1u);
    std::vector<std::string> lines = split_lines(without_line_numbers(run.main_output));
    ASSERT_EQ(lines.size(), 3u) << run.main_output;
    EXPECT_EQ(lines[0], "[L2Cache][E][cci_main][#]cycle wait bound unavailable, errno: " + std::to_string(EAGAIN));
    EXPECT_EQ(lines[1], "[L2Cache][E][cci_main][#]signal 64 to pid " + std::to_string(shared().extra[1]) +
                            " not sent, errno: " + std::to_string(EAGAIN) + " (the queue of pending signals is full)");
    expect_failed_line(lines[2], x, y, 0);
    EXPECT_EQ(run.sub_output, "");
    EXPECT_FALSE(shared().children_left);
    EXPECT_TRUE(engine_probe::no_child_left());
}

struct refused_send_case {
    const char *name;
    int sig;
    int send_errno;
    // The line of the side that could not send, after its prefix; and whether that side is the sub.
    const char *line;
    bool by_sub;
};

void PrintTo(const refused_send_case &c, std::ostream *out)
{
    *out << c.name;
}

class RefusedSend : public ::testing::TestWithParam<refused_send_case> {};

TEST_P(RefusedSend, a_step_the_kernel_would_not_send_ends_the_test_at_once_as_failed_with_its_line)
{
    const refused_send_case &c = GetParam();
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    probe.failing_kill_signal = c.sig;
    probe.failing_kill_errno = c.send_errno;
    child_result run = run_cci_main(x, y, 600, probe, 60);
    ASSERT_FALSE(run.overran) << "the pair test went on after a refused send";
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(shared().stats.cycles, 1u);
    pid_t target = c.by_sub ? run.pid : shared().sub_pid.load();
    std::string refused = std::string("signal ") + std::to_string(c.sig) + " to pid " + std::to_string(target) +
                          " not sent, errno: " + std::to_string(c.send_errno) + c.line;
    std::vector<std::string> lines = split_lines(without_line_numbers(run.main_output));
    if (c.by_sub) {
        EXPECT_EQ(without_line_numbers(run.sub_output), "[L2Cache][E][cci_process_sub_sign][#]" + refused + "\n");
        ASSERT_EQ(lines.size(), 2u) << run.main_output;
        EXPECT_TRUE(std::regex_match(lines[0], sub_line(R"(exited in cycle 1, status: 255)"))) << lines[0];
    } else {
        ASSERT_EQ(lines.size(), 2u) << run.main_output;
        EXPECT_EQ(lines[0], "[L2Cache][E][cci_main][#]" + refused);
        EXPECT_EQ(run.sub_output, "");
    }
    expect_failed_line(lines[1], x, y, 0);
    expect_clean_end(run);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, RefusedSend,
    ::testing::Values(refused_send_case{"main_step_one_on_a_full_queue", SIG_SUB_STEP_TWO, EAGAIN,
                                        " (the queue of pending signals is full)", false},
                      refused_send_case{"main_step_three_not_permitted", SIG_SUB_STEP_FOUR, EPERM, "", false},
                      refused_send_case{"sub_step_two_on_a_full_queue", SIG_MAIN_STEP_TWO_OK, EAGAIN,
                                        " (the queue of pending signals is full)", true},
                      refused_send_case{"sub_step_four_on_a_full_queue", SIG_MAIN_STEP_FOUR_OK, EAGAIN,
                                        " (the queue of pending signals is full)", true}),
    [](const ::testing::TestParamInfo<refused_send_case> &info) { return std::string(info.param.name); });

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

// Protocol signals from outside the pair: the sender checks of the installed handlers, signals
// that come without a sender, and a third process sending to a running pair.
#include "cohprobe.h"
#include "engine/foreign_signals.h"
#include "engine/handshake.h"
#include "engine/pair_protocol.h"
#include "engine/pair_state.h"
#include "engine_probe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace engine_test;

namespace {

// ---- protocol signals from outside the pair ------------------------------------------------------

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
// How the third process sends: with kill, which makes the kernel write its pid into the signal,
// or queued with rt_sigqueueinfo under SI_QUEUE, with the partner's pid written in by itself.
enum class send_method { kill, queued_in_the_partners_name };

int send_one(send_method how, pid_t to, int sig, pid_t partner)
{
    if (how == send_method::kill) {
        return static_cast<int>(syscall(SYS_kill, to, sig));
    }
    siginfo_t info = {};
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.si_pid = partner;
    info.si_uid = getuid();
    return static_cast<int>(syscall(SYS_rt_sigqueueinfo, to, sig, &info));
}

outsider_sends send_from_outside(pid_t main, pid_t sub, send_method how)
{
    outsider_sends sends;
    sends.pid = fork();
    if (sends.pid == 0) {
        int32_t to_main = 0;
        int32_t to_sub = 0;
        for (int round = 0; round < kOutsiderRounds; ++round) {
            for (int sig : kMainHandled) {
                to_main += send_one(how, main, sig, sub) == 0 ? 1 : 0;
            }
            for (int sig : kSubHandled) {
                // A standard signal that is still pending when it comes again is one signal:
                // SIGQUIT is sent once, so that every signal sent is one the sub counts.
                if (sig == SIGQUIT && round > 0) {
                    continue;
                }
                to_sub += send_one(how, sub, sig, main) == 0 ? 1 : 0;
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

// A third process sends every protocol signal to each side of a running pair: every one is dropped
// and counted, each side names the first sender once (the pid written into the signal: for a
// queued one the partner's, which nothing vouches for), and the run is a plain row of passing cycles.
void expect_outsider_ignored(send_method how)
{
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    outsider_sends sends;
    pid_t main_pid = 0;
    pid_t sub_pid = 0;
    child_result run = run_cci_main(x, y, 1, probe, 120, [&](pid_t main) {
        if (sends.pid == 0 && shared().posts.load() >= 20) {
            main_pid = main;
            sub_pid = shared().sub_pid.load();
            sends = send_from_outside(main, sub_pid, how);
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
    bool queued = how == send_method::queued_in_the_partners_name;
    EXPECT_EQ(without_line_numbers(run.main_output),
              ignored_line("cci_main", sends.to_main, queued ? sub_pid : sends.pid));
    EXPECT_EQ(without_line_numbers(run.sub_output),
              ignored_line("cci_process_sub_sign", sends.to_sub, queued ? main_pid : sends.pid));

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

TEST(ForeignSignals, a_third_process_changes_neither_verdict_nor_buffer_and_each_side_names_it_once)
{
    expect_outsider_ignored(send_method::kill);
}

// A queued signal's sender is whatever its sender wrote: the partner's pid there proves nothing.
TEST(ForeignSignals, signals_queued_in_the_partners_name_are_dropped_and_counted_and_change_no_verdict)
{
    expect_outsider_ignored(send_method::queued_in_the_partners_name);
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

} // namespace

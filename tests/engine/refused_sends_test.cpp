// Sends of the handshake that the kernel refuses: a full signal queue, and each step's send refused.
#include "cohprobe.h"
#include "engine/pair_protocol.h"
#include "engine_probe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace engine_test;

namespace {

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
    ASSERT_EQ(shared().figures_result, 0);
    EXPECT_EQ(shared().figures.category, CCI_PAIR_CATEGORY_SEND_REFUSED);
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

} // namespace

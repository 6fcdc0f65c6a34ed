#include "engine_test_support.h"

#include "cohprobe.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace engine_test {

const std::vector<int> kPassingCycle = {SIG_MAIN_START,    SIG_SUB_STEP_TWO,      SIG_MAIN_STEP_TWO_OK,
                                        SIG_SUB_STEP_FOUR, SIG_MAIN_STEP_FOUR_OK, kPost};
const uint8_t kFixedPatterns[4] = {0x5A, 0xA5, 0x3C, 0x0F};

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

std::regex sub_line(const std::string &what)
{
    auto [x, y] = cpu_pair();
    return std::regex(R"(\[L2Cache\]\[E\]\[cci_main\]\[#\]sub process (\d+) of cpu_pair:)" + pair_text(x, y) + " " +
                      what);
}

void expect_clean_pass(const child_result &run)
{
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0) << run.main_output << run.sub_output;
    EXPECT_EQ(run.sub_output, "");
    ASSERT_EQ(shared().figures_result, 0);
    EXPECT_EQ(shared().figures.outcome, CCI_PAIR_PASSED);
    EXPECT_EQ(shared().figures.category, CCI_PAIR_CATEGORY_NONE);
    EXPECT_EQ(shared().figures.mismatch_seen, 0);
    std::vector<int> expected = passing_cycles(10);
    expected.push_back(SIGQUIT);
    EXPECT_EQ(signals_of(engine_probe::events()), expected);
    expect_clean_end(run);
}

} // namespace engine_test

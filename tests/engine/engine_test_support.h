// What the engine's test files share: the signals of a passing cycle, the checks of a run's
// FAILED line and of its clean end, the handlers' fixture, and the signals each side handles.
#ifndef COHPROBE_TESTS_ENGINE_TEST_SUPPORT_H
#define COHPROBE_TESTS_ENGINE_TEST_SUPPORT_H

#include "common/stdout_capture.h"
#include "engine/handshake.h"
#include "engine/pair_protocol.h"
#include "engine/pair_state.h"
#include "engine_probe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <regex>
#include <semaphore.h>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace engine_test {

// What every engine test file uses, named once here: a file says using namespace engine_test.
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

extern const std::vector<int> kPassingCycle;
extern const uint8_t kFixedPatterns[4];

std::vector<int> signals_of(const std::vector<event> &events);
std::vector<int> passing_cycles(int count);
std::string pair_text(int x, int y);
// The FAILED line, checked against the elapsed time the run itself recorded.
void expect_failed_line(const std::string &line, int x, int y, int fail_step);
// A sub process that outlived its run has come to this process (a subreaper); it is ended here so
// that one failing test does not leave it running.
void end_leftover_sub(pid_t sub);
void expect_clean_end(const engine_probe::child_result &run);
// A run of runtime 0 that passed without a word: ten passing cycles, then the teardown's SIGQUIT,
// and figures that say so.
void expect_clean_pass(const engine_probe::child_result &run);
double monotonic_seconds();
// A report on the sub process of this machine's pair, its tail what (a pattern).
std::regex sub_line(const std::string &what);

// Each process is sent every protocol signal, its own side's and the other's; the sub process
// SIGQUIT too, which only its main process may send. SIGQUIT to the main process is a user's
// request to end it, as for any command.
constexpr int kMainHandled[] = {SIG_MAIN_START,        SIG_MAIN_STEP_TWO_OK,    SIG_MAIN_STEP_TWO_FAIL,
                                SIG_MAIN_STEP_FOUR_OK, SIG_MAIN_STEP_FOUR_FAIL, SIG_SUB_STEP_TWO,
                                SIG_SUB_STEP_FOUR};
constexpr int kSubHandled[] = {SIG_SUB_STEP_TWO,      SIG_SUB_STEP_FOUR,      SIGQUIT,
                               SIG_MAIN_START,        SIG_MAIN_STEP_TWO_OK,   SIG_MAIN_STEP_TWO_FAIL,
                               SIG_MAIN_STEP_FOUR_OK, SIG_MAIN_STEP_FOUR_FAIL};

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

} // namespace engine_test

#endif

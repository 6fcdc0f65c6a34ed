// What the two processes of a pair test agree on: the signals of the handshake, the size of the
// buffer they hand each other and the patterns it carries, the values a cycle's outcome takes, and
// the unit and head of the engine's reports. Private to the engine, its tests and its benchmark.
#ifndef COHPROBE_ENGINE_PAIR_PROTOCOL_H
#define COHPROBE_ENGINE_PAIR_PROTOCOL_H

#include <array>
#include <stddef.h>
#include <stdint.h>

namespace cohprobe {

// Source unit of the engine's log records; every file of the engine reports with it.
constexpr char kEngineLogUnit[] = "cohprobe_process";

// The handshake's signals. All but SIGQUIT are real-time signals, given by number so that both
// processes agree whatever the C library reserves at the bottom of the real-time range.
constexpr int SIG_MAIN_START = 64;
constexpr int SIG_MAIN_STEP_TWO_OK = 63;
constexpr int SIG_MAIN_STEP_TWO_FAIL = 62;
constexpr int SIG_MAIN_STEP_FOUR_OK = 61;
constexpr int SIG_MAIN_STEP_FOUR_FAIL = 60;
constexpr int SIG_SUB_STEP_TWO = 59;
constexpr int SIG_SUB_STEP_FOUR = 58;

// The signals each side takes its steps on: the main process's (the start it raises itself and
// the sub's four answers), and the sub process's two steps.
constexpr int kMainSignals[] = {SIG_MAIN_START, SIG_MAIN_STEP_TWO_OK, SIG_MAIN_STEP_TWO_FAIL, SIG_MAIN_STEP_FOUR_OK,
                                SIG_MAIN_STEP_FOUR_FAIL};
constexpr int kSubStepSignals[] = {SIG_SUB_STEP_TWO, SIG_SUB_STEP_FOUR};
// All seven, both sides' together. Counted by sizeof: <iterator> (std::size) pulls in the C++
// library's locale headers, which the musl build's C headers do not serve.
constexpr size_t kProtocolSignalCount = sizeof(kMainSignals) / sizeof(int) + sizeof(kSubStepSignals) / sizeof(int);
constexpr std::array<int, kProtocolSignalCount> kProtocolSignals = [] {
    std::array<int, kProtocolSignalCount> all = {};
    size_t at = 0;
    for (int sig : kMainSignals) {
        all[at++] = sig;
    }
    for (int sig : kSubStepSignals) {
        all[at++] = sig;
    }
    return all;
}();

constexpr size_t kSharedMemSize = 1024;
constexpr size_t kPatternCount = 8;

// fail_step values besides the failing step itself (2, 3 or 4).
constexpr int32_t kCyclePassed = -1;
constexpr int32_t kCycleRunning = 0;

} // namespace cohprobe

// The head that every report on the sub process of a pair starts with, so that a log reader can
// match them all by one prefix. Each report's format stays one literal: the head and its tail are
// joined by the compiler. For a file that reports (cohprobe_log.h) with the engine's unit.
#define COHPROBE_SUB_PROCESS_HEAD "sub process %d of cpu_pair:%d,%d "
#define COHPROBE_REPORT_SUB_PROCESS(sub_pid, cpux, cpuy, tail, ...)                                                    \
    COHPROBE_REPORT("cci_main", COHPROBE_SUB_PROCESS_HEAD tail, static_cast<int>(sub_pid), (cpux),                     \
                    (cpuy)__VA_OPT__(, ) __VA_ARGS__)
// The same for a report on the main process itself.
#define COHPROBE_MAIN_PROCESS_HEAD "main process %d of cpu_pair:%d,%d "
#define COHPROBE_REPORT_MAIN_PROCESS(main_pid, cpux, cpuy, tail, ...)                                                  \
    COHPROBE_REPORT("cci_main", COHPROBE_MAIN_PROCESS_HEAD tail, static_cast<int>(main_pid), (cpux),                   \
                    (cpuy)__VA_OPT__(, ) __VA_ARGS__)

#endif

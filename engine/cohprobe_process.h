// The pair coherency engine's internals: the engine record, the signals of the handshake and the
// steps of cci_main. Private to the library and its tests.
#ifndef COHPROBE_ENGINE_COHPROBE_PROCESS_H
#define COHPROBE_ENGINE_COHPROBE_PROCESS_H

#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace cohprobe {

// Source unit of the engine's log records; the cycle-wait bound's records carry it too.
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

constexpr size_t kSharedMemSize = 1024;
constexpr size_t kPatternCount = 8;

// fail_step values besides the failing step itself (2, 3 or 4).
constexpr int32_t kCyclePassed = -1;
constexpr int32_t kCycleRunning = 0;

struct cci_info {
    uint8_t pattern[kPatternCount];
    uint8_t *global_mem;
    int32_t shmid;
    pid_t sub_pid;
    pid_t main_pid;
    int32_t pattern_index;
    int32_t cycle_done;
    int32_t fail_step;
    sem_t sem;
};

// One pair test per process at a time; the sub process works on its own copy from the fork.
extern cci_info g_info;

// The step signal each side sent last, written just before the send, in a page both processes of
// the pair share (null outside a test). A signal whose sender the kernel dropped is taken as the
// partner's step only when the partner's mark names it.
struct handshake_marks {
    volatile sig_atomic_t by_main;
    volatile sig_atomic_t by_sub;
};
extern handshake_marks *g_marks;

// Set-up: pinning, _prepare_cohprobe, fork and the main handlers; 0 or -1.
int32_t initialize_cci_main(int32_t cpux, int32_t cpuy);
// Semaphore, pattern table and shared buffer; 0 or -1.
int32_t _prepare_cohprobe();
// Clears the buffer and moves the main process to the next pattern.
void _prepare_next_test_cycle();

// The steps of the handshake, by signal number.
void cci_process_main_sign(int sig);
void cci_process_sub_sign(int sig);
// The handlers as installed, each for all seven protocol signals (the sub's also for SIGQUIT):
// they take a step only for a signal of their own side that the partner or the process itself
// sent (SIGQUIT: the main process only), and count any other (kept from the set-up of cci_main
// on, inherited by the sub).
void cci_main_signal_entry(int sig, siginfo_t *info, void *context);
void cci_sub_signal_entry(int sig, siginfo_t *info, void *context);
struct foreign_signals {
    uint32_t count;
    pid_t first_sender;
    // Signals that came without a sender (a full signal queue), and those of them taken as steps;
    // not in count.
    uint32_t anonymous;
    uint32_t anonymous_taken;
};
foreign_signals foreign_signals_seen();
// Starts the count afresh; done at every set-up.
void forget_foreign_signals();
// Body of the sub process; returns only when it cannot pin itself or install a handler.
void cci_process_sub(int32_t cpuy);

void fullfill_global_mem(uint8_t pattern);
void fullfill_global_mem_reverse(uint8_t pattern);
// True when all bytes hold pattern; otherwise the first differing byte is reported.
bool cmp_global_mem(uint8_t pattern);
bool cmp_global_mem_reverse(uint8_t pattern);

// Whole seconds and remaining microseconds of an elapsed time, both truncated toward zero, as the
// FAILED line prints them.
struct elapsed_parts {
    int64_t sec;
    int64_t usec;
};
constexpr elapsed_parts split_elapsed_usec(int64_t elapsed_usec)
{
    return {elapsed_usec / 1000000, elapsed_usec % 1000000};
}

} // namespace cohprobe

#endif

// The state of this process's pair test that the set-up makes, the handlers of both sides work on
// and the cycle loop reads: the engine record and the page of handshake marks. Private to the
// engine and its tests.
#ifndef COHPROBE_ENGINE_PAIR_STATE_H
#define COHPROBE_ENGINE_PAIR_STATE_H

#include "engine/pair_protocol.h"

#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

namespace cohprobe {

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

} // namespace cohprobe

#endif

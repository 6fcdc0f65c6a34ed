// The bound on cci_main's cycle wait. The handshake has no way to tell a slow cycle from a sub
// process that died, or that lost a step signal to its default action: without the bound the main
// process would wait on its semaphore for ever. A periodic tick interrupts the wait, and each new
// tick looks at the sub process. The same ticks show when the main process itself did not run: a
// stopped or frozen main process tests nothing of the pair, and is held to the same bound as its
// sub. Private to the engine and its tests.
#ifndef COHPROBE_ENGINE_CYCLE_WAIT_BOUND_H
#define COHPROBE_ENGINE_CYCLE_WAIT_BOUND_H

#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

namespace cohprobe {

// Ticks of the bound. Kept out of the protocol's 58-64 and away from SIGQUIT; the previous
// disposition is put back after every test.
constexpr int SIG_WAIT_TICK = 57;

struct watched_pair {
    pid_t sub_pid;
    int32_t cpux;
    int32_t cpuy;
};

// State of one armed bound; only the functions below read or write it.
struct cycle_wait_bound {
    watched_pair pair;
    bool timer_created;
    timer_t timer;
    struct sigaction previous_action;
    sigset_t previous_mask;
    sig_atomic_t seen_ticks;
    uint64_t cycle;
    sig_atomic_t cycle_first_tick;
};

// What a look after an interrupted wait found.
enum class interrupted_wait {
    // No new tick, or the sub process is alive and the cycle still within its time.
    keep_waiting,
    // The sub process exited or was killed. It is not reaped, so its pid cannot be reused yet.
    sub_ended,
    // Somebody else reaped it (or SIGCHLD is ignored): its pid may already be another process's.
    sub_reaped_elsewhere,
    // Alive, but no outcome of this cycle for the whole bound.
    cycle_stalled,
    // This process itself did not run for the whole bound.
    main_stalled,
};

// Starts the ticks for pair's run. The tick signal and wait_signals (the signals that end a cycle)
// are unblocked until disarm. A timer that cannot be made (timer_create needs a slot of the same
// signal queue that a flood fills) is reported, and the waits bound themselves instead.
void arm_cycle_wait_bound(cycle_wait_bound &bound, const watched_pair &pair, const sigset_t &wait_signals);
// Stops the ticks and puts back the disposition of the tick signal and the signal mask of arm's time.
void disarm_cycle_wait_bound(cycle_wait_bound &bound);
// Waits for a post of sem: 0 once there was one; -1 when a signal interrupted the wait or, without
// a timer, a tick's time went by.
int wait_for_cycle_post(cycle_wait_bound &bound, sem_t *sem);
// For a semaphore wait that returned with EINTR during the given cycle (counted from 1). Every
// outcome other than keep_waiting has been reported.
interrupted_wait look_after_interrupted_wait(cycle_wait_bound &bound, uint64_t cycle);
// True (after its report) when this process went the whole bound or longer without running since
// arm, in the given cycle.
bool main_stall_noticed(cycle_wait_bound &bound, uint64_t cycle);

} // namespace cohprobe

#endif

// The bound on the cycle wait of the pair test: a periodic signal, its counter, and the look at the
// sub process that each new tick triggers.
#include "engine/cycle_wait_bound.h"

#include "base/local_time.h"
#include "cohprobe_log.h"
#include "engine/pair_protocol.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace cohprobe;

// The bound is a step of cci_main's run, so its records carry the engine's unit.
constexpr const auto &log_unit = kEngineLogUnit;

// Period of the bound, and the ticks a cycle may go without an outcome while the sub process is
// alive.
constexpr time_t kWaitTickSec = 1;
constexpr int kStallTicks = 10;

static_assert(SIG_WAIT_TICK < SIG_SUB_STEP_FOUR && SIG_WAIT_TICK < SIG_MAIN_STEP_FOUR_FAIL && SIG_WAIT_TICK != SIGQUIT,
              "the tick of the bound is none of the handshake's signals");

// Only the tick handler writes it.
volatile sig_atomic_t g_wait_ticks = 0;

constexpr int64_t kUsecPerMsec = 1000;
constexpr int64_t kPeriodUsec = static_cast<int64_t>(kWaitTickSec) * kUsecPerSec;
constexpr int64_t kStallUsec = kStallTicks * kPeriodUsec;

// The longest time in milliseconds that this process went without running since arm. With the
// timer it is what the kernel counts of it: the expirations that came while a tick was still
// pending (timer_getoverrun) are periods in which the process did not take its tick, so did not
// run at all (stopped, frozen or never scheduled); a step of a clock cannot fake them. Without a
// timer it is the time between two looks at the clock around the waits, less the wait's period.
// Written by the tick handler alone, or without a timer by the wait alone: never two writers.
volatile sig_atomic_t g_longest_not_running_ms = 0;
// The bound's timer, for the tick handler; valid from its creation to disarm.
timer_t g_tick_timer = {};
volatile sig_atomic_t g_tick_timer_valid = 0;
// Without a timer: when the wait last looked at the clock.
int64_t g_last_look_usec = 0;

void note_not_running(int64_t usec)
{
    int64_t ms = usec / kUsecPerMsec;
    if (ms > g_longest_not_running_ms) {
        g_longest_not_running_ms = static_cast<sig_atomic_t>(ms < INT32_MAX ? ms : INT32_MAX);
    }
}

// timer_getoverrun is async-signal-safe.
void on_wait_tick(int)
{
    g_wait_ticks = g_wait_ticks + 1;
    if (g_tick_timer_valid != 0) {
        int missed = timer_getoverrun(g_tick_timer);
        if (missed > 0) {
            note_not_running(static_cast<int64_t>(missed) * kPeriodUsec);
        }
    }
}

void note_look()
{
    int64_t now = monotonic_usec();
    note_not_running(now - g_last_look_usec - kPeriodUsec);
    g_last_look_usec = now;
}

// Looks at the sub process without reaping it: as long as it is not reaped its pid cannot be
// reused, so the SIGQUIT of the teardown reaches no other process.
interrupted_wait check_sub_alive(const watched_pair &pair, uint64_t cycle)
{
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pair.sub_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        int wait_errno = errno;
        if (wait_errno == EINTR) {
            return interrupted_wait::keep_waiting;
        }
        COHPROBE_REPORT_SUB_PROCESS(pair.sub_pid, pair.cpux, pair.cpuy, "is gone in cycle %llu, errno: %d\n",
                                    static_cast<unsigned long long>(cycle), wait_errno);
        return interrupted_wait::sub_reaped_elsewhere;
    }
    if (info.si_pid != pair.sub_pid) {
        return interrupted_wait::keep_waiting;
    }
    if (info.si_code == CLD_EXITED) {
        COHPROBE_REPORT_SUB_PROCESS(pair.sub_pid, pair.cpux, pair.cpuy, "exited in cycle %llu, status: %d\n",
                                    static_cast<unsigned long long>(cycle), info.si_status);
    } else {
        COHPROBE_REPORT_SUB_PROCESS(pair.sub_pid, pair.cpux, pair.cpuy, "killed in cycle %llu, signal: %d\n",
                                    static_cast<unsigned long long>(cycle), info.si_status);
    }
    return interrupted_wait::sub_ended;
}

} // namespace

namespace cohprobe {

// A periodic signal on the monotonic clock ends a pending semaphore wait once a second, so the
// loop can look at the sub process without any call of its own per cycle; a change of the wall
// clock cannot fire it.
void arm_cycle_wait_bound(cycle_wait_bound &bound, const watched_pair &pair, const sigset_t &wait_signals)
{
    bound = {};
    bound.pair = pair;
    g_longest_not_running_ms = 0;
    g_last_look_usec = monotonic_usec();
    struct sigaction action = {};
    action.sa_handler = on_wait_tick;
    (void)sigemptyset(&action.sa_mask);
    // No SA_RESTART: the tick has to end the semaphore wait rather than let it go on.
    action.sa_flags = 0;
    (void)sigaction(SIG_WAIT_TICK, &action, &bound.previous_action);

    // A host that blocks these would silence the protocol or the bound; the mask comes back later.
    sigset_t needed = wait_signals;
    (void)sigaddset(&needed, SIG_WAIT_TICK);
    (void)sigprocmask(SIG_UNBLOCK, &needed, &bound.previous_mask);

    struct sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIG_WAIT_TICK;
    struct itimerspec period = {};
    period.it_interval.tv_sec = kWaitTickSec;
    period.it_value.tv_sec = kWaitTickSec;
    if (timer_create(CLOCK_MONOTONIC, &event, &bound.timer) != 0) {
        int timer_errno = errno;
        COHPROBE_REPORT("cci_main", "cycle wait bound unavailable, errno: %d\n", timer_errno);
        return;
    }
    bound.timer_created = true;
    g_tick_timer = bound.timer;
    g_tick_timer_valid = 1;
    if (timer_settime(bound.timer, 0, &period, nullptr) != 0) {
        int timer_errno = errno;
        COHPROBE_REPORT("cci_main", "cycle wait bound unavailable, errno: %d\n", timer_errno);
        g_tick_timer_valid = 0;
        (void)timer_delete(bound.timer);
        bound.timer_created = false;
    }
    bound.seen_ticks = g_wait_ticks;
}

// Deleting the timer also drops a tick still pending, so the host's own disposition of the
// signal never sees one.
void disarm_cycle_wait_bound(cycle_wait_bound &bound)
{
    if (bound.timer_created) {
        g_tick_timer_valid = 0;
        (void)timer_delete(bound.timer);
    }
    (void)sigaction(SIG_WAIT_TICK, &bound.previous_action, nullptr);
    (void)sigprocmask(SIG_SETMASK, &bound.previous_mask, nullptr);
}

// sem_timedwait measures on the wall clock, which a clock change may move: that only makes one tick
// of the bound longer or shorter.
int wait_for_cycle_post(cycle_wait_bound &bound, sem_t *sem)
{
    if (bound.timer_created) {
        return sem_wait(sem);
    }
    struct timespec deadline = {};
    (void)clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kWaitTickSec;
    note_look();
    int result = sem_timedwait(sem, &deadline);
    int wait_errno = errno;
    note_look();
    if (result == 0) {
        return 0;
    }
    if (wait_errno == ETIMEDOUT) {
        g_wait_ticks = g_wait_ticks + 1;
    }
    errno = wait_errno;
    return -1;
}

// Only a new tick needs a look; ticks are counted from the first one this cycle saw, so a cycle is
// given up between 10 and 11 s after it began.
interrupted_wait look_after_interrupted_wait(cycle_wait_bound &bound, uint64_t cycle)
{
    sig_atomic_t ticks = g_wait_ticks;
    if (ticks == bound.seen_ticks) {
        return interrupted_wait::keep_waiting;
    }
    bound.seen_ticks = ticks;
    interrupted_wait alive = check_sub_alive(bound.pair, cycle);
    if (alive != interrupted_wait::keep_waiting) {
        return alive;
    }
    if (main_stall_noticed(bound, cycle)) {
        return interrupted_wait::main_stalled;
    }
    if (bound.cycle != cycle) {
        bound.cycle = cycle;
        bound.cycle_first_tick = ticks;
        return interrupted_wait::keep_waiting;
    }
    if (ticks - bound.cycle_first_tick < kStallTicks) {
        return interrupted_wait::keep_waiting;
    }
    COHPROBE_REPORT_SUB_PROCESS(bound.pair.sub_pid, bound.pair.cpux, bound.pair.cpuy,
                                "alive, no outcome of cycle %llu in %d sec\n", static_cast<unsigned long long>(cycle),
                                kStallTicks * static_cast<int>(kWaitTickSec));
    return interrupted_wait::cycle_stalled;
}

// A stop of this process is seen once it runs again: at the tick that was pending all along, or at
// the next time check of the loop. Its sub may have gone on answering meanwhile; the cycles of that
// time were not a test of the pair, so the bound is the sub's.
bool main_stall_noticed(cycle_wait_bound &bound, uint64_t cycle)
{
    int64_t not_running_usec = static_cast<int64_t>(g_longest_not_running_ms) * kUsecPerMsec;
    if (not_running_usec < kStallUsec) {
        return false;
    }
    COHPROBE_REPORT_MAIN_PROCESS(
        getpid(), bound.pair.cpux, bound.pair.cpuy, "stalled, did not run for %lld sec in cycle %llu\n",
        static_cast<long long>(not_running_usec / kUsecPerSec), static_cast<unsigned long long>(cycle));
    return true;
}

} // namespace cohprobe

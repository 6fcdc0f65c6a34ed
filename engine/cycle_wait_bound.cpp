// The bound on the cycle wait of the pair test: a periodic signal, its counter, and the look at the
// sub process that each new tick triggers.
#include "engine/cycle_wait_bound.h"

#include "cohprobe_log.h"
#include "engine/pair_protocol.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/wait.h>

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

void on_wait_tick(int)
{
    g_wait_ticks = g_wait_ticks + 1;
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
    if (timer_settime(bound.timer, 0, &period, nullptr) != 0) {
        int timer_errno = errno;
        COHPROBE_REPORT("cci_main", "cycle wait bound unavailable, errno: %d\n", timer_errno);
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
    if (sem_timedwait(sem, &deadline) == 0) {
        return 0;
    }
    if (errno == ETIMEDOUT) {
        g_wait_ticks = g_wait_ticks + 1;
    }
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

} // namespace cohprobe

// The main process's loop over the cycles of a pair test.
#include "engine/cycle_loop.h"

#include "base/local_time.h"
#include "base/signal_hold.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "engine/cycle_wait_bound.h"
#include "engine/handshake.h"
#include "engine/pair_buffer.h"
#include "engine/pair_protocol.h"
#include "engine/pair_report.h"
#include "engine/pair_state.h"
#include "securec.h"

#include <cerrno>
#include <csignal>

namespace {

using namespace cohprobe;

constexpr const auto &log_unit = kEngineLogUnit;

// The run time is looked at after every 10th cycle only, so the clock costs nothing per cycle.
constexpr uint32_t kCyclesPerTimeCheck = 10;

// A handler that does not post (step three runs in one while this wait is pending) only
// interrupts the wait; it goes on until the post has really happened. False when the bound gave
// the cycle up.
bool wait_cycle_outcome(cycle_wait_bound &bound, cycle_run &run)
{
    while (wait_for_cycle_post(bound, &g_info.sem) != 0) {
        interrupted_wait look = look_after_interrupted_wait(bound, run.cycles);
        if (look == interrupted_wait::keep_waiting) {
            continue;
        }
        if (look == interrupted_wait::main_stalled) {
            run.main_stalled = true;
        } else {
            run.sub_lost = true;
            run.sub_stalled = look == interrupted_wait::cycle_stalled;
            run.reaped_elsewhere = look == interrupted_wait::sub_reaped_elsewhere;
        }
        return false;
    }
    return true;
}

// Stored by another process, so read with acquire each time: the run lets go of its pairs once.
bool end_held(const int32_t *end_hold)
{
    return end_hold != nullptr && __atomic_load_n(end_hold, __ATOMIC_ACQUIRE) != 0;
}

} // namespace

namespace cohprobe {

void _prepare_next_test_cycle()
{
    (void)memset_s(g_info.global_mem, kSharedMemSize, 0, kSharedMemSize);
    advance_pattern();
    g_info.cycle_done = 0;
    g_info.fail_step = kCycleRunning;
}

void run_cycles(cycle_run &run, uint32_t runtime, const int32_t *end_hold)
{
    cycle_wait_bound bound;
    arm_cycle_wait_bound(bound, {g_info.sub_pid, run.cpux, run.cpuy}, signal_set(kMainSignals));
    run.start_usec = monotonic_usec();
    pair_report_started(run.start_usec);
    for (uint32_t since_check = 1;; ++since_check) {
        _prepare_next_test_cycle();
        ++run.cycles;
        if (raise(SIG_MAIN_START) != 0) {
            int send_errno = errno;
            report_send_failure("cci_main", SIG_MAIN_START, g_info.main_pid, send_errno);
            run.send_failed = true;
            break;
        }
        if (!wait_cycle_outcome(bound, run)) {
            break;
        }
        refused_send refused = refused_main_send();
        if (refused.sig != 0) {
            report_send_failure("cci_main", refused.sig, refused.pid, refused.send_errno);
            // No such process: the sub was reaped before the bound noticed (a host that ignores
            // SIGCHLD has the kernel reap it), so it is lost, and its pid may be another process's
            // by now.
            run.reaped_elsewhere = refused.pid == g_info.sub_pid && refused.send_errno == ESRCH;
            run.sub_lost = run.reaped_elsewhere;
            run.send_failed = !run.reaped_elsewhere;
            break;
        }
        if (g_info.fail_step > 0) {
            break;
        }
        if (since_check == kCyclesPerTimeCheck) {
            since_check = 0;
            pair_report_cycles(run.cycles);
            // Before the run time: a stop that outlasted the run time must not pass for cycling.
            if (main_stall_noticed(bound, run.cycles)) {
                run.main_stalled = true;
                break;
            }
            if (monotonic_expired(run.start_usec, runtime) && !end_held(end_hold)) {
                break;
            }
        }
    }
    // Read before the teardown: a sub process that wakes up late may still send an outcome.
    run.fail_step = g_info.fail_step;
    disarm_cycle_wait_bound(bound);
}

bool run_failed(const cycle_run &run)
{
    return run.sub_lost || run.send_failed || run.main_stalled || run.fail_step > 0;
}

int32_t run_category(const cycle_run &run)
{
    if (run.fail_step > 0) {
        return CCI_PAIR_CATEGORY_COHERENCY;
    }
    if (run.main_stalled) {
        return CCI_PAIR_CATEGORY_MAIN_STALLED;
    }
    if (run.sub_stalled) {
        return CCI_PAIR_CATEGORY_SUB_STALLED;
    }
    if (run.sub_lost) {
        return CCI_PAIR_CATEGORY_SUB_LOST;
    }
    if (run.send_failed) {
        return CCI_PAIR_CATEGORY_SEND_REFUSED;
    }
    return CCI_PAIR_CATEGORY_NONE;
}

void report_failed_run(const cycle_run &run, int64_t elapsed_usec)
{
    elapsed_parts elapsed = split_elapsed_usec(elapsed_usec);
    COHPROBE_REPORT("cci_main", "CCI single test FAILED. actually: %lld sec %lld usec. cpu_pair:%d,%d. Fail step:%d.\n",
                    static_cast<long long>(elapsed.sec), static_cast<long long>(elapsed.usec), run.cpux, run.cpuy,
                    run.fail_step);
}

} // namespace cohprobe

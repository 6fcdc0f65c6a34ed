// The pair processes of a multi-pair run: their fork and set-up, the stop, the reaping with its
// bound, and the verdict on each pair.
#include "driver/pair_processes.h"

#include "base/local_time.h"
#include "base/run_lock.h"
#include "base/signal_hold.h"
#include "base/stop_request.h"
#include "cohprobe_log.h"
#include "driver/pressure_figures.h"
#include "engine/cohprobe_process.h"
#include "engine/pair_report.h"

#include <cerrno>
#include <csignal>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The records name the multi-pair run's unit, whichever of its files reports.
constexpr char log_unit[] = "cohprobe_pressure";
// Poll period of the wait for the pair processes.
constexpr useconds_t kPollUs = 200000;
// How long a pair process may go on after its run time before it counts as hung: it still has its
// last cycles and the teardown of its sub process (up to 20 s) to do. Measured, like the pairs' own
// run time, on the monotonic clock, so that a step of the wall clock makes no pair overdue.
constexpr int64_t kOverdueGraceUs = 60 * 1000000LL;
// How long pair processes get to end on SIGTERM before SIGKILL, and how often they are looked at
// meanwhile.
constexpr int64_t kStopGraceUs = 1000000;
constexpr useconds_t kStopPollUs = 10000;
// How long the sweep waits for the pairs to begin cycling: set-up and the settle time take well
// under a second; a pair that takes longer goes its own way (its own bound or verdict) while the
// sweep begins.
constexpr int64_t kCyclingBoundUs = 10 * 1000000LL;
constexpr useconds_t kCyclingPollUs = 10000;
// Exit status of a pair process whose runner ended before the pair test began.
constexpr int kPairOrphaned = 255;
constexpr pid_t kNotLaunched = 0;
constexpr pid_t kForkFailed = -1;

using cohprobe::kUsecPerSec;
using cohprobe::monotonic_usec;
using cohprobe::pair_processes;

pid_t wait_retrying(pid_t pid, int *status, int options)
{
    pid_t result;
    do {
        result = waitpid(pid, status, options);
    } while (result == -1 && errno == EINTR);
    return result;
}

// SIGTERM is how the run ends its pair processes. A handler of the host's has no business in a
// pair process, which runs only the pair test: the default ends it. A SIGTERM the host ignores
// stays ignored, and such a pair process ends by SIGKILL after the grace time.
bool sigterm_ignored()
{
    struct sigaction current = {};
    return sigaction(SIGTERM, nullptr, &current) == 0 && cohprobe::disposition_ignores(current);
}

void end_on_sigterm()
{
    if (sigterm_ignored()) {
        return;
    }
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    (void)sigemptyset(&by_default.sa_mask);
    (void)sigaction(SIGTERM, &by_default, nullptr);
}

// A pair process must not outlive the run that started it, however the run ended (SIGKILL
// included): with a run time of -1 it would hold two CPUs for ever. The kernel sends the signal
// when the runner ends; SIGTERM, which the pair process holds while it makes its segment, unless
// the host ignores SIGTERM. The runner may have ended before the signal was asked for, hence the
// check after it.
void bind_pair_to_runner(pid_t runner)
{
    (void)prctl(PR_SET_PDEATHSIG, sigterm_ignored() ? SIGKILL : SIGTERM);
    if (getppid() != runner) {
        _exit(kPairOrphaned);
    }
}

bool is_waiting_for(const pair_processes &run, uint32_t i)
{
    // Neither a pair left unlaunched by a stop nor one whose fork failed has anything to wait for.
    return run.pid[i] != kNotLaunched && run.pid[i] != kForkFailed && !run.reaped[i];
}

// Whether pair j has begun its cycles or will never: its record says so, or its process has ended
// (looked at without reaping it: the wait for the pairs reaps and judges it).
bool pair_under_way(const pair_processes &run, uint32_t j)
{
    // Without a record there is nothing to wait for.
    if (!is_waiting_for(run, j) || run.sink[j] == nullptr || cohprobe::pair_report_cycling(*run.sink[j])) {
        return true;
    }
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(run.pid[j]), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

} // namespace

namespace cohprobe {

bool hold_pairs(pair_processes &run)
{
    // One word in a page made once per process and kept: a run's pair processes are forked from
    // it, so they share it; each run sets it before its launch.
    static int32_t *hold = nullptr;
    if (hold == nullptr) {
        void *page = mmap(nullptr, sizeof(int32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            int error = errno;
            COHPROBE_REPORT("cci_inner", "no shared memory to hold the pairs to the sweep, errno: %d, not started\n",
                            error);
            return false;
        }
        hold = static_cast<int32_t *>(page);
    }
    hold_pairs_on(run, hold);
    return true;
}

void hold_pairs_on(pair_processes &run, int32_t *word)
{
    __atomic_store_n(word, 1, __ATOMIC_RELEASE);
    run.end_hold = word;
}

void wait_pairs_cycling(const pair_processes &run)
{
    const int64_t give_up_at_us = monotonic_usec() + kCyclingBoundUs;
    for (uint32_t j = run.first; j < run.end; ++j) {
        while (!pair_under_way(run, j) && !cohprobe::stop_requested() && monotonic_usec() < give_up_at_us) {
            (void)usleep(kCyclingPollUs);
        }
    }
}

void release_pairs(pair_processes &run)
{
    if (run.end_hold == nullptr) {
        return;
    }
    __atomic_store_n(run.end_hold, 0, __ATOMIC_RELEASE);
    run.end_hold = nullptr;
    const int64_t overdue_from_now_us = monotonic_usec() + kOverdueGraceUs + run.extra_grace_us;
    run.overdue_at_us = overdue_from_now_us > run.overdue_at_us ? overdue_from_now_us : run.overdue_at_us;
}

void plan_topology_pairs(pair_processes &run, uint32_t first, uint32_t end)
{
    run.first = first;
    run.end = end;
    for (uint32_t i = first; i < end && i < kPairSlots; ++i) {
        run.cpux[i] = static_cast<int32_t>(g_cpu_topo_config.cci_pair_x[i]);
        run.cpuy[i] = static_cast<int32_t>(g_cpu_topo_config.cci_pair_y[i]);
        run.sink[i] = pressure_figures_slot(i);
    }
}

int32_t run_planned_pair(const pair_processes &run, uint32_t i, uint32_t runtime)
{
    return run_pair_test(run.cpux[i], run.cpuy[i], runtime, {run.sink[i], run.end_hold});
}

void launch_pairs(pair_processes &run, uint32_t runtime, pair_body body)
{
    // Every pair is launched at about the same moment; the run time of all of them ends together.
    run.overdue_at_us = monotonic_usec() + static_cast<int64_t>(runtime) * kUsecPerSec + kOverdueGraceUs;
    for (uint32_t i = run.first; i < run.end; ++i) {
        if (cohprobe::stop_requested()) {
            return;
        }
        // The stop signals are held back over the fork, so the new process can put the host's
        // dispositions back before any of them reaches it.
        sigset_t previous;
        cohprobe::stop_request_hold(&previous);
        const pid_t runner = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            cohprobe::run_lock_close_in_child();
            cohprobe::stop_request_reset_in_child();
            end_on_sigterm();
            bind_pair_to_runner(runner);
            cohprobe::stop_request_release(&previous);
            _exit(body(run, i, runtime));
        }
        cohprobe::stop_request_release(&previous);
        if (pid < 0) {
            COHPROBE_REPORT("cci_inner", "create process %u failed\n", i + 1);
            run.pid[i] = kForkFailed;
            run.lost[i] = true;
            continue;
        }
        run.pid[i] = pid;
    }
}

// Ends the pair processes of the run that are still running: SIGTERM first, which a pair
// process holds while it makes its shared segment, so that it ends only once the segment is
// marked for removal; SIGKILL for any still there after the grace time. Its sub process
// follows each, since the engine ties the sub's life to its parent. Only unreaped pids are
// signalled: they cannot have been reused.
void stop_pairs(pair_processes &run, uint32_t first, uint32_t end)
{
    for (uint32_t j = first; j < end; ++j) {
        if (is_waiting_for(run, j)) {
            (void)kill(run.pid[j], SIGTERM);
        }
    }
    const int64_t kill_at_us = monotonic_usec() + kStopGraceUs;
    for (;;) {
        bool waiting = false;
        for (uint32_t j = first; j < end; ++j) {
            if (is_waiting_for(run, j)) {
                pid_t got = waitpid(run.pid[j], &run.status[j], WNOHANG);
                // Gone elsewhere (ECHILD): its pid may be another process's now.
                run.reaped[j] = got == run.pid[j] || (got == -1 && errno != EINTR);
            }
            waiting = waiting || is_waiting_for(run, j);
        }
        if (!waiting || monotonic_usec() >= kill_at_us) {
            break;
        }
        (void)usleep(kStopPollUs);
    }
    for (uint32_t j = first; j < end; ++j) {
        if (is_waiting_for(run, j)) {
            (void)kill(run.pid[j], SIGKILL);
            (void)wait_retrying(run.pid[j], &run.status[j], 0);
            run.reaped[j] = true;
        }
    }
}

namespace {

// A pair process that outlived its run time by the grace period is taken as hung.
void stop_overdue_pair(pair_processes &run, uint32_t j)
{
    stop_pairs(run, j, j + 1);
    COHPROBE_REPORT("wait_child_process", "process%u still running %lld s after its run time, killed\n", j + 1,
                    static_cast<long long>(kOverdueGraceUs / kUsecPerSec));
    run.lost[j] = true;
}

} // namespace

// wait_child_process: polls each pair process in turn until it has ended. Returns false when a
// stop was requested before every pair was reaped.
bool wait_child_process(pair_processes &run)
{
    return wait_pairs_polling(run, kPollUs);
}

bool wait_pairs_polling(pair_processes &run, useconds_t poll_us)
{
    for (uint32_t j = run.first; j < run.end; ++j) {
        while (is_waiting_for(run, j)) {
            if (cohprobe::stop_requested()) {
                return false;
            }
            (void)usleep(poll_us);
            pid_t result = waitpid(run.pid[j], &run.status[j], WNOHANG);
            if (result == 0) {
                if (monotonic_usec() >= run.overdue_at_us) {
                    stop_overdue_pair(run, j);
                }
                continue;
            }
            run.reaped[j] = true;
            if (result != run.pid[j]) {
                COHPROBE_REPORT("wait_child_process", "waitpid%u some error occurred\n", j + 1);
                run.lost[j] = true;
            } else if (run.status[j] != 0) {
                COHPROBE_REPORT("wait_child_process", "process%u end error\n", j + 1);
            }
        }
    }
    return !cohprobe::stop_requested();
}

// The run's verdict on each pair, beside the figures the pair process left: a pair that the
// run's stop ended before its pair test did is stopped, not failed; one that ended without its
// pair test's verdict (a signal, a crash) or hung is lost.
int32_t pair_outcome(const pair_processes &run, uint32_t j, bool completed)
{
    if (run.pid[j] == kNotLaunched) {
        return CCI_PAIR_NOT_STARTED;
    }
    if (run.lost[j]) {
        return CCI_PAIR_LOST;
    }
    if (run.status[j] == 0) {
        return CCI_PAIR_PASSED;
    }
    if (run.sink[j] != nullptr && pair_report_ended(*run.sink[j])) {
        return CCI_PAIR_FAILED;
    }
    return completed ? CCI_PAIR_LOST : CCI_PAIR_STOPPED;
}

void record_pair_figures(const pair_processes &run, bool completed)
{
    for (uint32_t j = run.first; j < run.end; ++j) {
        cohprobe::pressure_figures_pair_done(j, pair_outcome(run, j, completed), run.status[j]);
    }
}

bool any_pair_failed(const pair_processes &run)
{
    for (uint32_t j = run.first; j < run.end; ++j) {
        // The raw status, undecoded: an exit status of 255 and an end by a signal both count.
        if (run.lost[j] || run.status[j] != 0) {
            return true;
        }
    }
    return false;
}

} // namespace cohprobe

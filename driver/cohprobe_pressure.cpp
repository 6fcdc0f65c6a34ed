// The multi-pair run: one pair process per CCI pair, the DVFS sweep beside them in the calling
// process, a bounded wait and one verdict; and the exported entries over it and the command line.
#include "driver/cohprobe_pressure.h"

#include "base/local_time.h"
#include "base/run_lock.h"
#include "base/signal_hold.h"
#include "base/stop_request.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "driver/command_line.h"
#include "driver/pressure_figures.h"
#include "dvfs/freq_backend.h"
#include "engine/cohprobe_process.h"
#include "engine/pair_report.h"
#include "platform/cci_pairs.h"
#include "platform/cluster_index.h"
#include "platform/topology_discovery.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char log_unit[] = "cohprobe_pressure";
constexpr uint32_t kPairSlots = COHPROBE_PAIR_SLOTS;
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
// Exit status of a pair process whose runner ended before the pair test began.
constexpr int kPairOrphaned = 255;
constexpr pid_t kNotLaunched = 0;
constexpr pid_t kForkFailed = -1;
// rt_cohprobe's fixed run time.
constexpr uint32_t kRtRuntime = 60;

using cohprobe::kUsecPerSec;
using cohprobe::monotonic_usec;

// Bookkeeping of one run's pair processes, by pair index.
struct pair_processes {
    std::array<pid_t, kPairSlots> pid = {};
    std::array<int, kPairSlots> status = {};
    // Never tested or result unknown (fork or waitpid failed, or killed as hung): a failure.
    std::array<bool, kPairSlots> lost = {};
    std::array<bool, kPairSlots> reaped = {};
    uint32_t first = 0;
    uint32_t end = 0;
    int64_t overdue_at_us = 0;
};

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

void launch_pairs(pair_processes &run, uint32_t runtime)
{
    const cpu_topo_config &topo = g_cpu_topo_config;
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
            cohprobe::g_pair_report_sink = cohprobe::pressure_figures_slot(i);
            _exit(cohprobe::run_pair_test(static_cast<int32_t>(topo.cci_pair_x[i]),
                                          static_cast<int32_t>(topo.cci_pair_y[i]), runtime));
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

bool is_waiting_for(const pair_processes &run, uint32_t i)
{
    // Neither a pair left unlaunched by a stop nor one whose fork failed has anything to wait for.
    return run.pid[i] != kNotLaunched && run.pid[i] != kForkFailed && !run.reaped[i];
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

// A pair process that outlived its run time by the grace period is taken as hung.
void stop_overdue_pair(pair_processes &run, uint32_t j)
{
    stop_pairs(run, j, j + 1);
    COHPROBE_REPORT("wait_child_process", "process%u still running %lld s after its run time, killed\n", j + 1,
                    static_cast<long long>(kOverdueGraceUs / kUsecPerSec));
    run.lost[j] = true;
}

// wait_child_process: polls each pair process in turn until it has ended. Returns false when a
// stop was requested before every pair was reaped.
bool wait_child_process(pair_processes &run)
{
    for (uint32_t j = run.first; j < run.end; ++j) {
        while (is_waiting_for(run, j)) {
            if (cohprobe::stop_requested()) {
                return false;
            }
            (void)usleep(kPollUs);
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

// A sweep beside no pair test would pass with nothing tested, and one beside pairs that discovery
// never derived would test CPUs picked at random: the run is refused before it starts anything.
// An offline CPU is the usual cause, since the kernel removes its topology directory.
bool refused_without_pairs(const cohprobe::discovery_result &discovery, const pair_processes &run)
{
    if (discovery.status != 0) {
        const int32_t cpu = discovery.failed_cpu;
        if (discovery.cpu_offline) {
            COHPROBE_REPORT("cci_inner", "cpu%d is offline, not started\n", static_cast<int>(cpu));
        } else {
            COHPROBE_REPORT("cci_inner", "topology discovery failed at cpu%d, not started\n", static_cast<int>(cpu));
        }
        return true;
    }
    if (run.first >= run.end) {
        COHPROBE_REPORT("cci_inner", "no cci pair to run (g_index %d, cci_pair_num %u), not started\n",
                        static_cast<int>(run.first), run.end);
        return true;
    }
    return false;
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
    if (cohprobe::pressure_figures_pair_ended_itself(j)) {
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

} // namespace

namespace cohprobe {

int32_t cci_inner(bool dvfs, uint32_t runtime)
{
    pair_processes run;
    const cohprobe::discovery_result discovery = cohprobe::discover_topology();
    const uint32_t pair_num = g_cpu_topo_config.cci_pair_num;
    set_index_flag();
    // Only a host writing the record can get here; the bookkeeping holds three pairs.
    if (pair_num > kPairSlots) {
        pressure_figures_begin(dvfs, 0, 0);
        pressure_figures_end(CCI_RUN_REFUSED, -1, 0);
        COHPROBE_REPORT("cci_inner", "cci_pair_num %u exceeds the %u pairs a run can hold\n", pair_num, kPairSlots);
        return -1;
    }
    // Compared unsigned: a negative g_index selects no pair.
    run.first = static_cast<uint32_t>(g_index);
    run.end = pair_num;
    pressure_figures_begin(dvfs, run.first, run.end);
    // Without the sweep (rt_cohprobe) a run changes nothing and keeps its contract of passing
    // when it has no pair.
    if (dvfs && refused_without_pairs(discovery, run)) {
        pressure_figures_end(CCI_RUN_REFUSED, -1, 0);
        return -1;
    }
    // The sweep changes the device: one such run at a time, refused before any pair starts.
    // Without it (rt_cohprobe) the pair tests change nothing and need no lock.
    if (dvfs && run_lock_acquire(log_unit, "cci_inner") != 0) {
        pressure_figures_end(CCI_RUN_REFUSED, -1, 0);
        return -1;
    }

    if (run.first < run.end && record_has_one_cluster()) {
        COHPROBE_REPORT("cci_inner", "cci pair (%u, %u) does not cross clusters: the cpus are one cluster\n",
                        g_cpu_topo_config.cci_pair_x[run.first], g_cpu_topo_config.cci_pair_y[run.first]);
    }
    stop_request_install();
    launch_pairs(run, runtime);
    int32_t result = 0;
    if (dvfs && !stop_requested()) {
        // The pair processes are running already while the sweep goes on here.
        result = sweep_held_device(cpufreq_backend, ALL_CLUSTER, runtime);
    }
    bool completed = !stop_requested() && wait_child_process(run);
    if (!completed) {
        // After a stop request: no pair process of the run may outlive it.
        stop_pairs(run, run.first, run.end);
        if (stop_request_signal() != 0) {
            COHPROBE_REPORT("cci_inner", "stopped by signal %d, pair processes ended\n", stop_request_signal());
        } else {
            COHPROBE_REPORT("cci_inner", "stopped as its guardian ended, pair processes ended\n");
        }
    }
    record_pair_figures(run, completed);
    if (!completed || result != 0 || any_pair_failed(run)) {
        COHPROBE_REPORT("cci_inner", "CCI pressure test FAIL\n");
        result = -1;
    }
    pressure_figures_end(completed ? CCI_RUN_COMPLETED : CCI_RUN_STOPPED, result,
                         completed ? 0 : stop_request_signal());
    if (dvfs) {
        run_lock_release();
    }
    // Only now, with the device put back and every process reaped, may the signal take its course.
    stop_request_finish();
    return result;
}

} // namespace cohprobe

#ifndef COHPROBE_OMIT_MAIN_EXPORT
// Exported on purpose: the cohprobe command takes its main from here, and hosts may call it.
extern "C" COHPROBE_API int main(int argc, char *argv[])
{
    return cohprobe::run_command_line(argc, argv);
}
#endif

extern "C" int32_t cci_pressure(uint32_t runtime)
{
    return cohprobe::cci_inner(true, runtime);
}

extern "C" int32_t rt_cohprobe(void)
{
    if (cohprobe::cci_inner(false, kRtRuntime) == 0) {
        return 0;
    }
    COHPROBE_REPORT("rt_cohprobe", "cci pressure test fail!\n");
    return -1;
}

// The devfreq platform's entry: that platform has no multi-pair run of its own in this build.
extern "C" int32_t kel_rt_cohprobe(void)
{
    return 0;
}

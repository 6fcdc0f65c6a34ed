// The DVFS run over either backend, from the device lock to the run's verdict.
#include "dvfs/dvfs_run.h"

#include "base/local_time.h"
#include "base/run_lock.h"
#include "base/stop_request.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/big_cluster_hold.h"
#include "dvfs/dvfs_flag.h"
#include "dvfs/end_guardian.h"
#include "dvfs/freq_backend.h"
#include "dvfs/freq_sweep.h"
#include "dvfs/idle_switch.h"
#include "dvfs/sweep_figures.h"
#include "platform/cluster_index.h"

#include <unistd.h>

namespace cohprobe {

namespace {

bool is_valid_selector(int cluster)
{
    // Negative selectors compare as large unsigned values and are refused with the rest.
    return static_cast<uint32_t>(cluster) < kRangeOfSelector.size();
}

// One pass over the clusters of a valid selector; absent clusters are skipped silently.
void traverse_freq(const dvfs_backend &backend, int cluster, freq_table_t &freq_table, freq_count_t &freq_count,
                   sweep_state &state)
{
    if (cluster == BIG_CLUSTER && dvfs_flag_holds_big()) {
        (void)hold_big_cluster(freq_table, freq_count, &state);
        return;
    }
    const index_range range = kRangeOfSelector[cluster];
    for (uint32_t index = range.first; index <= range.last && sweep_goes_on(&state); ++index) {
        if (g_cpu_topo_config.has_cluster[index] == 0) {
            continue;
        }
        sweep_cluster(backend, index, freq_table, freq_count, &state);
    }
}

// Passes until the run time is over; the clock is asked only between passes, so at least one full
// pass runs and the run may last up to one pass longer than asked. The monotonic clock: a step of
// the wall clock must neither end the sweep early nor stretch it.
void run_passes(const dvfs_backend &backend, int cluster, uint32_t seconds, freq_table_t &freq_table,
                freq_count_t &freq_count, sweep_state &state)
{
    const int64_t start_usec = monotonic_usec();
    do {
        traverse_freq(backend, cluster, freq_table, freq_count, state);
        // A pass cut short by a stop is not a whole one.
        if (sweep_goes_on(&state)) {
            sweep_figures_pass();
        }
    } while (sweep_goes_on(&state) && !monotonic_expired(start_usec, seconds));
}

// The run's end: the idle states allowed again, then every cluster's full range, even when the
// idle states could not be allowed. Into a plan, its writes go there and the device is left alone.
int32_t end_run(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count,
                node_writer writer)
{
    int32_t idle_result = backend.switches_cpuidle ? switch_cpuidle(0, writer) : 0;
    int32_t restore_result = open_cluster_windows(backend, cluster_window::full_range, freq_table, freq_count, writer,
                                                  refusal_report::run_end);
    return idle_result != 0 || restore_result != 0 ? -1 : 0;
}

// A run whose first lock was refused puts back what it changed: the idle states it forbade, and
// the window of that cluster if any write of the lock was taken.
int32_t put_back_start(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count,
                       const sweep_state &state)
{
    // Its refused writes have their lines; the run fails whatever they came to.
    if (backend.switches_cpuidle) {
        (void)switch_cpuidle(0);
    }
    if (state.touched_cluster >= 0) {
        (void)open_cluster_window(backend, cluster_window::full_range, state.touched_cluster, freq_table, freq_count,
                                  node_writer::device(), refusal_report::run_end);
    }
    return -1;
}

// One line per cluster that had writes of its sweep refused; -1 when there was any.
int32_t report_sweep_refusals(const dvfs_backend &backend, const sweep_state &state)
{
    int32_t result = 0;
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        const cluster_tally &tally = state.tally[i];
        if (tally.refused == 0) {
            continue;
        }
        DVFS_REPORT(backend, FREQ_STEP_TRAVERSE,
                    "cluster%d: %u writes of the sweep refused, the first of %s to %s with errno %d\n", i,
                    tally.refused, tally.first.text, tally.first.path, tally.first.error);
        result = -1;
    }
    return result;
}

int32_t sweep_and_end(const dvfs_backend &backend, int cluster, uint32_t seconds, freq_table_t &freq_table,
                      freq_count_t &freq_count)
{
    if (backend.switches_cpuidle && switch_cpuidle(1) != 0) {
        return -1;
    }
    sweep_state state = {};
    state.touched_cluster = -1;
    run_passes(backend, cluster, seconds, freq_table, freq_count, state);
    sweep_figures_cluster(-1);
    if (state.ended_at_start) {
        return put_back_start(backend, freq_table, freq_count, state);
    }
    int32_t refusals = report_sweep_refusals(backend, state);
    int32_t end = end_run(backend, freq_table, freq_count, node_writer::device());
    sweep_figures_restored(end);
    return refusals != 0 || end != 0 ? -1 : 0;
}

// A list that was refused leaves its cluster out of the sweep and the restore, and fails the run.
bool has_refused_list(const freq_count_t &freq_count)
{
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        if (g_cpu_topo_config.has_cluster[i] != 0 && freq_count[i] == kInvalidListCount) {
            return true;
        }
    }
    return false;
}

int32_t dvfs_process_guarded(const dvfs_backend &backend, int cluster, uint32_t seconds)
{
    freq_table_t freq_table = {};
    freq_count_t freq_count = {};
    if (get_all_freq(backend, freq_table, freq_count) != 0) {
        sweep_figures_no_cpufreq();
        // Without frequency control the run has nothing to stress; it still takes its time, so
        // that the pair tests beside it run as long as asked.
        (void)sleep(seconds);
        return 0;
    }
    // Checked before the idle states go off: a refused selector must not leave every core
    // without idle states until the next reboot.
    if (!is_valid_selector(cluster)) {
        DVFS_REPORT(backend, FREQ_STEP_TRAVERSE, "Invalid cluster %d\n", cluster);
        return -1;
    }
    // Interrupted before anything was switched: there is nothing to put back.
    if (stop_requested()) {
        return -1;
    }
    // The end is planned, and its guardian started, just before the first write: a run that dies
    // from here on without reaching its end still has it made.
    if (backend.switches_cpuidle) {
        note_idle_states_before_run();
    }
    write_plan plan = {};
    (void)end_run(backend, freq_table, freq_count, node_writer::into(plan));
    if (plan.overflow) {
        COHPROBE_REPORT_UNIT(static_cast<const char *>(backend.log_unit), "dvfs_guardian",
                             "the run's end does not fit its guardian's %u steps, run refused\n",
                             static_cast<unsigned>(kPlanSteps));
        return -1;
    }
    end_guardian guardian;
    if (start_end_guardian(backend.log_unit, plan, guardian) != 0) {
        return -1;
    }
    sweep_figures_writing();
    int32_t result = sweep_and_end(backend, cluster, seconds, freq_table, freq_count);
    dismiss_end_guardian(guardian);
    return has_refused_list(freq_count) ? -1 : result;
}

} // namespace

int32_t sweep_held_device(const dvfs_backend &backend, int cluster, uint32_t seconds)
{
    sweep_figures_reset();
    int32_t result = dvfs_process_guarded(backend, cluster, seconds);
    forget_idle_states_before_run();
    if (stop_requested()) {
        result = -1;
    }
    sweep_figures_result(result);
    return result;
}

// A stop signal during the run ends the sweep within one settle time; the idle states and the full
// ranges are put back before the signal is let through. A run cut short did not stress for its
// time and fails.
// Another run in another process changing the same device would undo this one's locks and
// restore over them: refused before anything is read or written.
int32_t dvfs_process(const dvfs_backend &backend, int cluster, uint32_t seconds)
{
    if (run_lock_acquire(backend.log_unit, step_tag(backend, FREQ_STEP_PROCESS)) != 0) {
        sweep_figures_reset();
        sweep_figures_result(-1);
        return -1;
    }
    stop_request_install();
    int32_t result = sweep_held_device(backend, cluster, seconds);
    run_lock_release();
    stop_request_finish();
    return result;
}

} // namespace cohprobe

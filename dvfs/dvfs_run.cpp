// The DVFS run over either backend, from the device lock to the run's verdict.
#include "dvfs/dvfs_run.h"

#include "base/local_time.h"
#include "base/run_lock.h"
#include "base/stop_request.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/big_cluster_hold.h"
#include "dvfs/change_record.h"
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

// What a run's end gives back.
enum class end_rule {
    // What the run found: the idle states it forbade allowed again, every cluster its limits as
    // they were.
    as_found,
    // The command's repair, `cohprobe 1 0 0 0`, a multi-pair run of no time: every idle state
    // allowed and every cluster its full range, unless a record of a dead run says what the
    // device had.
    full_range_unless_recorded,
};

// The run's end: the idle states allowed again, then every cluster's window of limits, even when
// the idle states could not be allowed. Into a plan, its writes go there and the device is left
// alone.
int32_t end_run(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count,
                const cluster_limits &limits, node_writer writer)
{
    int32_t idle_result = backend.switches_cpuidle ? switch_cpuidle(0, writer) : 0;
    int32_t restore_result = open_cluster_windows(backend, cluster_window::full_range, freq_table, freq_count, writer,
                                                  refusal_report::run_end, &limits);
    return idle_result != 0 || restore_result != 0 ? -1 : 0;
}

// A run whose first lock was refused puts back what it changed: the idle states it forbade, and
// the window of that cluster if any write of the lock was taken. Whether all of it was taken.
bool put_back_start(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count,
                    const cluster_limits &limits, const sweep_state &state)
{
    // Its refused writes have their lines; the run fails whatever they came to.
    bool taken = !backend.switches_cpuidle || switch_cpuidle(0) == 0;
    if (state.touched_cluster >= 0) {
        taken = open_cluster_window(backend, cluster_window::full_range, state.touched_cluster, freq_table, freq_count,
                                    node_writer::device(), refusal_report::run_end, &limits) == window_result::taken &&
                taken;
    }
    return taken;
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

// The devices the sweep locks, for the run's figures: every policy of every cluster it found.
void note_swept_policies(const cluster_limits &full)
{
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        for (int32_t d = 0; d < full.count[i]; ++d) {
            const device_window &window = full.window[i][d];
            sweep_figures_policy(i, d, window.policy >= 0 ? window.policy : window.device);
        }
    }
}

// put_back says whether the device took every write that puts back what the run changed.
int32_t sweep_and_end(const dvfs_backend &backend, int cluster, uint32_t seconds, freq_table_t &freq_table,
                      freq_count_t &freq_count, const cluster_limits &full, const cluster_limits &limits,
                      bool &put_back, sweep_end_hook before_end)
{
    // Before the switch, so that a run it ends still names the policies it did not sweep.
    note_swept_policies(full);
    // A forbidding pass that is refused allows again what it had forbidden.
    if (backend.switches_cpuidle && forbid_idle_states_for_run() != 0) {
        put_back = false;
        return -1;
    }
    sweep_state state = {};
    state.touched_cluster = -1;
    state.ends = &full;
    run_passes(backend, cluster, seconds, freq_table, freq_count, state);
    sweep_figures_cluster(-1);
    if (before_end.call != nullptr) {
        before_end.call(before_end.context);
    }
    if (state.ended_at_start) {
        put_back = put_back_start(backend, freq_table, freq_count, limits, state);
        return -1;
    }
    int32_t refusals = report_sweep_refusals(backend, state);
    int32_t end = end_run(backend, freq_table, freq_count, limits, node_writer::device());
    sweep_figures_restored(end);
    put_back = end == 0;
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

int32_t dvfs_process_guarded(const dvfs_backend &backend, int cluster, uint32_t seconds, end_rule rule,
                             sweep_end_hook before_end)
{
    // Under the device lock, so that the record found is no other live run's: a run that died
    // with its guardian left the device as it was then, and its record says how it was before.
    bool recorded = false;
    if (backend.records_changes) {
        found_record found = put_back_change_record(backend.log_unit);
        if (found == found_record::unreadable) {
            return -1;
        }
        recorded = found == found_record::put_back;
    }
    freq_table_t freq_table = {};
    freq_count_t freq_count = {};
    freq_highest_t highest = {};
    int32_t lists = get_all_freq(backend, freq_table, freq_count, &highest);
    if (lists == kUnreadableList) {
        return -1;
    }
    if (lists != 0) {
        sweep_figures_no_cpufreq();
        idle_figures_no_cpufreq();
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
    // What the end gives back is read before the first write: the run's own writes would hide it.
    cluster_limits full = {};
    full_range_limits(backend, freq_table, freq_count, highest, full);
    cluster_limits limits = full;
    bool as_found = backend.records_changes && (rule == end_rule::as_found || recorded);
    if (as_found) {
        if (read_current_limits(backend, full, limits) != 0) {
            return -1;
        }
        if (backend.switches_cpuidle) {
            note_idle_states_before_run();
        }
    }
    // The end is planned, written down as the record of the run's changes, and its guardian
    // started, just before the first write: a run that dies from here on without reaching its
    // end still has it made, by the guardian or, should that die too, by the next run.
    write_plan plan = {};
    (void)end_run(backend, freq_table, freq_count, limits, node_writer::into(plan));
    if (plan.overflow) {
        COHPROBE_REPORT_UNIT(static_cast<const char *>(backend.log_unit), "dvfs_guardian",
                             "the run's end does not fit its guardian's %u steps, run refused\n",
                             static_cast<unsigned>(kPlanSteps));
        return -1;
    }
    const char *record = nullptr;
    if (backend.records_changes && plan.count != 0) {
        if (write_change_record(backend.log_unit, plan) != 0) {
            return -1;
        }
        record = change_record_path();
    }
    end_guardian guardian;
    if (start_end_guardian(backend.log_unit, plan, record, guardian) != 0) {
        if (record != nullptr) {
            remove_change_record();
        }
        return -1;
    }
    sweep_figures_writing();
    bool put_back = false;
    int32_t result =
        sweep_and_end(backend, cluster, seconds, freq_table, freq_count, full, limits, put_back, before_end);
    // Once the device is back, nothing is left for a later run; an end the device did not take
    // whole leaves the record for the next run to try again.
    if (record != nullptr && put_back) {
        remove_change_record();
    }
    dismiss_end_guardian(guardian);
    return has_refused_list(freq_count) ? -1 : result;
}

int32_t sweep_held_device_until(const dvfs_backend &backend, int cluster, uint32_t seconds, end_rule rule,
                                sweep_end_hook before_end)
{
    sweep_figures_reset();
    int32_t result = dvfs_process_guarded(backend, cluster, seconds, rule, before_end);
    forget_idle_states_before_run();
    if (stop_requested()) {
        result = -1;
    }
    sweep_figures_result(result);
    return result;
}

} // namespace

int32_t sweep_held_device(const dvfs_backend &backend, int cluster, uint32_t seconds, sweep_end_hook before_end)
{
    return sweep_held_device_until(backend, cluster, seconds,
                                   seconds == 0 ? end_rule::full_range_unless_recorded : end_rule::as_found,
                                   before_end);
}

// A stop signal during the run ends the sweep within one settle time; the idle states and the
// limits the run found are put back before the signal is let through. A run cut short did not
// stress for its time and fails.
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
    int32_t result = sweep_held_device_until(backend, cluster, seconds, end_rule::as_found, {});
    run_lock_release();
    stop_request_finish();
    return result;
}

} // namespace cohprobe

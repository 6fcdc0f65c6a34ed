// The one implementation of frequency control behind the cpufreq and devfreq backends, and of the
// DVFS stress run that both offer, parameterised by the backend's table.
//
// Every report below names the backend's own tag and source unit, so the devfreq interface reads
// as its own unit in the platform log although it runs this code.
#include "dvfs/freq_backend.h"

#include "base/local_time.h"
#include "base/run_lock.h"
#include "base/stop_request.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/big_cluster_hold.h"
#include "dvfs/end_guardian.h"
#include "dvfs/freq_text.h"
#include "dvfs/idle_switch.h"
#include "dvfs/sweep_figures.h"
#include "platform/platform.h"
#include "securec.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#define DVFS_REPORT(backend, step, msg, ...)                                                                           \
    COHPROBE_REPORT_UNIT(static_cast<const char *>((backend).log_unit), step_tag((backend), (step)),                   \
                         msg __VA_OPT__(, ) __VA_ARGS__)

namespace cohprobe {

// Zero at load; only the library's callers set it.
int g_dvfs_flag = 0;

namespace {

// The nodes and steps that a function of the shared implementation picks as a parameter: each
// name points at its field of the backend's table.
using freq_node = required<const char *> freq_node_formats::*;
using freq_step = required<const char *> freq_step_tags::*;

constexpr freq_node FREQ_NODE_DIRECTORY = &freq_node_formats::directory;
constexpr freq_node FREQ_NODE_MAX = &freq_node_formats::max;
constexpr freq_node FREQ_NODE_MIN = &freq_node_formats::min;
constexpr freq_node FREQ_NODE_CURRENT = &freq_node_formats::current;
constexpr freq_node FREQ_NODE_AVAILABLE = &freq_node_formats::available;

constexpr freq_step FREQ_STEP_GET_CURRENT = &freq_step_tags::get_current;
constexpr freq_step FREQ_STEP_UNLOCK = &freq_step_tags::unlock;
constexpr freq_step FREQ_STEP_DO_DVFS = &freq_step_tags::do_dvfs;
constexpr freq_step FREQ_STEP_GET_AVAILABLE = &freq_step_tags::get_available;
constexpr freq_step FREQ_STEP_GET_ALL = &freq_step_tags::get_all;
constexpr freq_step FREQ_STEP_RESTORE_INNER = &freq_step_tags::restore_inner;
constexpr freq_step FREQ_STEP_LOCK_HIGHEST = &freq_step_tags::lock_highest;
constexpr freq_step FREQ_STEP_TRAVERSE = &freq_step_tags::traverse;
constexpr freq_step FREQ_STEP_PROCESS = &freq_step_tags::process;

const char *node_format(const dvfs_backend &backend, freq_node node)
{
    return backend.node_format.*node;
}

const char *step_tag(const dvfs_backend &backend, freq_step step)
{
    return backend.tag.*step;
}

// The available list is parsed from its first 1023 bytes at most.
constexpr size_t kAvailableTextSize = 1024;

// Formats the backend's node path for a device; the formatter's result (negative: no path).
int format_node_path(const dvfs_backend &backend, freq_node node, int device, path_buffer &path)
{
    return snprintf_s(path, sizeof(path), sizeof(path) - 1, node_format(backend, node), device);
}

// A row that get_all_freq filled: its first entry is the lowest and entry count - 1 the highest.
bool is_usable_count(int32_t count)
{
    return count >= 1 && count <= COHPROBE_FREQ_SLOTS;
}

bool is_cluster_index(int cluster_index)
{
    return cluster_index >= 0 && cluster_index < COHPROBE_CLUSTER_SLOTS;
}

int first_core(int cluster_index)
{
    return static_cast<int>(g_cpu_topo_config.coreid_start[cluster_index]);
}

bool is_held_restore_skipped(const dvfs_backend &backend, int cluster_index)
{
    if (g_dvfs_flag != kDvfsFlagHoldBig) {
        return false;
    }
    return backend.hold_restore == hold_restore_rule::skip_all || cluster_index == static_cast<int>(kMid);
}

// What the walk over the present clusters opens each one to.
enum class cluster_window {
    full_range,   // lowest to highest: the restore
    highest_only, // the highest frequency alone: the lock
};

// Opens one present cluster's window through its first core. 0 when its writes were taken, 1
// when some were refused (told as report says), -1 when the window could not be written at all.
int32_t open_cluster_window(const dvfs_backend &backend, cluster_window window, int i, const freq_table_t &freq_table,
                            const freq_count_t &freq_count, node_writer writer, refusal_report report)
{
    bool restoring = window == cluster_window::full_range;
    freq_step step = restoring ? FREQ_STEP_RESTORE_INNER : FREQ_STEP_LOCK_HIGHEST;
    int32_t count = freq_count[i];
    if (!is_usable_count(count)) {
        if (writer.reports()) {
            DVFS_REPORT(backend, step, "invalid freq count %d\n", count);
        }
        return -1;
    }
    int32_t low_entry = restoring ? 0 : count - 1;
    freq_text min_text = {};
    freq_text max_text = {};
    int ret = format_freq(min_text, freq_table[i][low_entry]);
    if (ret >= 0) {
        ret = format_freq(max_text, freq_table[i][count - 1]);
    }
    if (ret < 0) {
        if (writer.reports()) {
            DVFS_REPORT(backend, step, "snprintf err = %d\n", ret);
        }
        return -1;
    }
    int coreid = first_core(i);
    // The hook hears of the unlock before the window opens, so that a platform holding the
    // cluster elsewhere lets go first. It is the run's alone: a guardian that puts the device
    // back makes async-signal-safe calls only.
    if (restoring && backend.calls_platform_hook && writer.writes_to_device()) {
        lock_or_unlock_big_cluster_freq(coreid, min_text, max_text, 0);
    }
    window_outcome outcome = {};
    if (set_freq_window(backend, coreid, min_text, max_text, writer, report, &outcome) != 0 && outcome.refused == 0) {
        return -1;
    }
    return outcome.refused == 0 ? 0 : 1;
}

// Gives each present cluster in turn its window; the full range leaves alone the clusters that
// the DVFS flag holds, and every window passes over a cluster whose list was refused (failing
// once the others are done). A cluster that cannot be written stops the walk; one whose writes
// were refused stops a lock, while a restore goes on to the clusters after it. Into a plan, the
// restore's writes go there instead of to the device.
int32_t open_cluster_windows(const dvfs_backend &backend, cluster_window window, const freq_table_t &freq_table,
                             const freq_count_t &freq_count, node_writer writer = node_writer::device(),
                             refusal_report report = refusal_report::host)
{
    bool restoring = window == cluster_window::full_range;
    int32_t result = 0;
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        if (g_cpu_topo_config.has_cluster[i] == 0 || (restoring && is_held_restore_skipped(backend, i))) {
            continue;
        }
        if (freq_count[i] == kInvalidListCount) {
            result = writer.writes_to_device() ? -1 : result;
            continue;
        }
        int32_t opened = open_cluster_window(backend, window, i, freq_table, freq_count, writer, report);
        if (opened < 0 || (opened > 0 && !restoring)) {
            return -1;
        }
        if (opened > 0) {
            result = -1;
        }
    }
    return result;
}

// The same with the frequency table read anew on every call: a host may have changed the lists
// since the last one.
int32_t open_cluster_windows(const dvfs_backend &backend, cluster_window window)
{
    freq_table_t freq_table = {};
    freq_count_t freq_count = {};
    if (get_all_freq(backend, freq_table, freq_count) != 0) {
        return -1;
    }
    return open_cluster_windows(backend, window, freq_table, freq_count);
}

// Whether the sweep goes on: neither a stop nor a refused first lock has ended it.
bool sweep_goes_on(const sweep_state *state)
{
    return !stop_requested() && (state == nullptr || !state->ended_at_start);
}

enum class lock_result {
    made,
    refused,  // a write of it was refused; the settle time was waited all the same
    not_made, // the frequency does not format, or the first lock of a run was refused
};

// One lock of a cluster's first core to a single frequency, then the settle time. Inside a run
// a refusal is counted for the cluster, and a refused first lock ends the sweep without the wait.
lock_result lock_and_settle(const dvfs_backend &backend, int cluster_index, uint32_t freq, sweep_state *state)
{
    int coreid = first_core(cluster_index);
    freq_text text = {};
    int ret = format_freq(text, freq);
    if (ret < 0) {
        DVFS_REPORT(backend, FREQ_STEP_DO_DVFS, "snprintf err = %d\n", ret);
        return lock_result::not_made;
    }
    window_outcome outcome = {};
    refusal_report report = state == nullptr ? refusal_report::host : refusal_report::count;
    int32_t result = set_freq_window(backend, coreid, text, text, node_writer::device(), report, &outcome);
    if (state != nullptr && outcome.refused != 0) {
        sweep_figures_refused(cluster_index, outcome.refused);
        if (state->locks == 0) {
            state->ended_at_start = true;
            state->touched_cluster = outcome.landed ? cluster_index : -1;
            DVFS_REPORT(backend, FREQ_STEP_PROCESS, COHPROBE_START_REFUSED, outcome.first.text, outcome.first.path,
                        outcome.first.error);
            return lock_result::not_made;
        }
        cluster_tally &tally = state->tally[cluster_index];
        tally.refused += outcome.refused;
        note_refused(tally.first, outcome.first.error, outcome.first.path, outcome.first.text);
    }
    if (state != nullptr) {
        ++state->locks;
    }
    if (backend.calls_platform_hook) {
        lock_or_unlock_big_cluster_freq(coreid, text, nullptr, 1);
    }
    (void)usleep(g_platform_config.dvfs_delay_us);
    return result != 0 || outcome.refused != 0 ? lock_result::refused : lock_result::made;
}

// Lowest, highest, highest, lowest: the largest step up and the largest step down, each lock
// held for its settle time.
void sweep_cluster(const dvfs_backend &backend, uint32_t cluster_index, const freq_table_t &freq_table,
                   const freq_count_t &freq_count, sweep_state *state)
{
    int32_t count = freq_count[cluster_index];
    if (!is_usable_count(count)) {
        return;
    }
    uint32_t low = freq_table[cluster_index][0];
    uint32_t high = freq_table[cluster_index][count - 1];
    (void)do_dvfs(backend, static_cast<int>(cluster_index), low, high, state);
    if (!sweep_goes_on(state)) {
        return;
    }
    (void)do_dvfs(backend, static_cast<int>(cluster_index), high, low, state);
}

bool is_valid_selector(int cluster)
{
    // Negative selectors compare as large unsigned values and are refused with the rest.
    return static_cast<uint32_t>(cluster) < kRangeOfSelector.size();
}

// One pass over the clusters of a valid selector; absent clusters are skipped silently.
void traverse_freq(const dvfs_backend &backend, int cluster, freq_table_t &freq_table, freq_count_t &freq_count,
                   sweep_state &state)
{
    if (cluster == BIG_CLUSTER && g_dvfs_flag == kDvfsFlagHoldBig) {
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

} // namespace

int32_t get_current_freq(const dvfs_backend &backend, int device, int32_t *freq)
{
    if (freq == nullptr) {
        DVFS_REPORT(backend, FREQ_STEP_GET_CURRENT, "invalid param\n");
        return -1;
    }
    path_buffer path = {};
    int ret = format_node_path(backend, FREQ_NODE_CURRENT, device, path);
    if (ret < 0) {
        DVFS_REPORT(backend, FREQ_STEP_GET_CURRENT, "snprintf err = %d\n", ret);
        return -1;
    }
    char text[kFreqTextSize] = {};
    int32_t got = read_node(path, text, sizeof(text) - 1);
    if (got <= 0) {
        DVFS_REPORT(backend, FREQ_STEP_GET_CURRENT, "read freq fail = %d\n", got);
        return -1;
    }
    // The exported result is signed; it carries the unsigned value's bits, which a host reads back
    // as uint32_t.
    *freq = static_cast<int32_t>(parse_freq(text));
    return 0;
}

int32_t set_freq_window(const dvfs_backend &backend, int device, const char *min_freq, const char *max_freq,
                        node_writer writer, refusal_report report, window_outcome *outcome)
{
    window_outcome own_outcome = {};
    window_outcome &result = outcome != nullptr ? *outcome : own_outcome;
    result = {};
    if (min_freq == nullptr || max_freq == nullptr) {
        if (writer.reports()) {
            DVFS_REPORT(backend, FREQ_STEP_UNLOCK, "invalid param\n");
        }
        return -1;
    }
    path_buffer path = {};
    int ret = format_node_path(backend, FREQ_NODE_DIRECTORY, device, path);
    if (ret < 0) {
        if (writer.reports()) {
            DVFS_REPORT(backend, FREQ_STEP_UNLOCK, "snprintf err = %d\n", ret);
        }
        return -1;
    }
    if (!writer.find_directory(path)) {
        DVFS_REPORT(backend, FREQ_STEP_UNLOCK, "opendir fail\n");
        return -1;
    }

    // A kernel may refuse a maximum below the current minimum. Writing the maximum before and
    // after the minimum lands the window whichever way it moves: the first write can be refused
    // only when the window moves down past the current minimum, and then the last one succeeds
    // because the minimum has moved first. So the first write's refusal is the kernel's answer,
    // not an error; a refusal of either later write leaves the window not as asked.
    const struct {
        freq_node node;
        const char *text;
        bool counts;
    } writes[] = {
        {FREQ_NODE_MAX, max_freq, false},
        {FREQ_NODE_MIN, min_freq, true},
        {FREQ_NODE_MAX, max_freq, true},
    };
    for (const auto &write : writes) {
        ret = format_node_path(backend, write.node, device, path);
        if (ret < 0) {
            if (writer.reports()) {
                DVFS_REPORT(backend, FREQ_STEP_UNLOCK, "snprintf err = %d\n", ret);
            }
            return -1;
        }
        int error = writer.write(path, write.text);
        if (error == 0) {
            result.landed = true;
            continue;
        }
        if (!write.counts) {
            continue;
        }
        ++result.refused;
        note_refused(result.first, error, path, write.text);
        if (report == refusal_report::host) {
            DVFS_REPORT(backend, FREQ_STEP_UNLOCK, COHPROBE_WRITE_REFUSED, write.text, path, error);
        } else if (report == refusal_report::run_end) {
            DVFS_REPORT(backend, FREQ_STEP_RESTORE_INNER, COHPROBE_RESTORE_REFUSED, write.text, path, error);
        }
    }
    return report == refusal_report::host && result.refused != 0 ? -1 : 0;
}

int32_t do_dvfs(const dvfs_backend &backend, int cluster_index, uint32_t first_freq, uint32_t second_freq,
                sweep_state *state)
{
    if (!is_cluster_index(cluster_index)) {
        DVFS_REPORT(backend, FREQ_STEP_DO_DVFS, "invalid cluster index %d\n", cluster_index);
        return -1;
    }
    // A stop asked for during the first settle time cuts it short; no second lock follows. A
    // refused first lock stops the pair only when it ends the run; otherwise both locks are made
    // and both settle times waited.
    lock_result first = lock_and_settle(backend, cluster_index, first_freq, state);
    if (first == lock_result::not_made || !sweep_goes_on(state)) {
        return -1;
    }
    lock_result second = lock_and_settle(backend, cluster_index, second_freq, state);
    return first == lock_result::made && second == lock_result::made ? 0 : -1;
}

int32_t get_available_freq(const dvfs_backend &backend, int device, uint32_t (&row)[COHPROBE_FREQ_SLOTS])
{
    path_buffer path = {};
    char text[kAvailableTextSize] = {};
    int ret = format_node_path(backend, FREQ_NODE_AVAILABLE, device, path);
    if (ret < 0) {
        DVFS_REPORT(backend, FREQ_STEP_GET_AVAILABLE, "snprintf err = %d\n", ret);
        return -1;
    }
    int32_t got = read_node(path, text, sizeof(text) - 1);
    if (got < 0) {
        DVFS_REPORT(backend, FREQ_STEP_GET_AVAILABLE, "read available freq fail %d\n", got);
        return -1;
    }
    text[got] = '\0';
    static_assert(COHPROBE_FREQ_SLOTS == kFreqListSlots, "a row holds what a list keeps");
    freq_list_fault fault = {};
    int32_t stored = parse_freq_list(text, static_cast<size_t>(got), row, fault);
    if (stored < 0) {
        char shown[kShownEntrySize] = {};
        show_entry(text, fault, shown);
        DVFS_REPORT(backend, FREQ_STEP_GET_AVAILABLE,
                    "node %s lists \"%s\", not a frequency from 1 to 4294967295: list refused, cluster left alone\n",
                    path, shown);
        return kInvalidListCount;
    }
    if (stored < 1) {
        DVFS_REPORT(backend, FREQ_STEP_GET_AVAILABLE, "get available_freq error\n");
        return -1;
    }
    return stored;
}

int32_t get_all_freq(const dvfs_backend &backend, freq_table_t &freq_table, freq_count_t &freq_count)
{
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        if (g_cpu_topo_config.has_cluster[i] == 0) {
            continue;
        }
        freq_count[i] = get_available_freq(backend, first_core(i), freq_table[i]);
        if (freq_count[i] == -1) {
            DVFS_REPORT(backend, FREQ_STEP_GET_ALL, "cpufreq is not enabled. Exit dvfs process!\n");
            return -1;
        }
    }
    return 0;
}

int32_t restore_freq_inner(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count)
{
    return open_cluster_windows(backend, cluster_window::full_range, freq_table, freq_count);
}

int32_t lock_highest_freq(const dvfs_backend &backend)
{
    return open_cluster_windows(backend, cluster_window::highest_only);
}

int32_t restore_freq(const dvfs_backend &backend)
{
    return open_cluster_windows(backend, cluster_window::full_range);
}

namespace {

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
                      freq_count_t &freq_count, sweep_end_hook before_end)
{
    if (backend.switches_cpuidle && switch_cpuidle(1) != 0) {
        return -1;
    }
    sweep_state state = {};
    state.touched_cluster = -1;
    run_passes(backend, cluster, seconds, freq_table, freq_count, state);
    if (before_end.call != nullptr) {
        before_end.call(before_end.context);
    }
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

int32_t dvfs_process_guarded(const dvfs_backend &backend, int cluster, uint32_t seconds, sweep_end_hook before_end)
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
    int32_t result = sweep_and_end(backend, cluster, seconds, freq_table, freq_count, before_end);
    dismiss_end_guardian(guardian);
    return has_refused_list(freq_count) ? -1 : result;
}

} // namespace

int32_t sweep_held_device(const dvfs_backend &backend, int cluster, uint32_t seconds, sweep_end_hook before_end)
{
    sweep_figures_reset();
    int32_t result = dvfs_process_guarded(backend, cluster, seconds, before_end);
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

// The sweep of a DVFS run, lock by lock, for either backend.
#include "dvfs/freq_sweep.h"

#include "base/stop_request.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/freq_text.h"
#include "dvfs/sweep_figures.h"

#include <unistd.h>

namespace cohprobe {

namespace {

enum class lock_result {
    made,
    refused,  // a write of it was refused; the settle time was waited all the same
    not_made, // the frequency does not format, or the first lock of a run was refused
};

// What a device of the cluster is locked to when the cluster's first device is locked to freq:
// lists of different frequencies keep their ends together.
uint32_t device_freq(const device_window &first, const device_window &own, uint32_t freq)
{
    if (freq >= first.max) {
        return own.max;
    }
    if (freq <= first.min) {
        return own.min;
    }
    return freq < own.min ? own.min : (freq > own.max ? own.max : freq);
}

void tally_device_locks(int cluster_index, int32_t devices, const uint32_t (&refused)[kClusterDeviceSlots],
                        const bool (&taken)[kClusterDeviceSlots], bool held)
{
    for (int32_t d = 0; d < devices; ++d) {
        sweep_figures_lock(cluster_index, d, refused[d], taken[d], held);
    }
}

// One lock of every device of a cluster to a single frequency, then the settle time. Inside a run
// a refusal is counted for the cluster, and a refused first lock ends the sweep without the wait.
lock_result lock_and_settle(const dvfs_backend &backend, int cluster_index, uint32_t freq, sweep_state *state)
{
    device_window own[kClusterDeviceSlots] = {};
    const device_window *windows = own;
    int32_t devices = 0;
    if (state != nullptr && state->ends != nullptr) {
        windows = state->ends->window[cluster_index];
        devices = state->ends->count[cluster_index];
    } else {
        // A cluster of one device is locked as asked without a read of its list; the first
        // device's list is read only to tell its ends to the others, and one that cannot be read
        // holds each of them within its own list's ends.
        devices = find_cluster_devices(backend, cluster_index, own);
        if (devices > 1 && !own_list_window(backend, own[0])) {
            own[0].min = 0;
            own[0].max = UINT32_MAX;
        }
    }
    freq_text text = {};
    int ret = format_freq(text, freq);
    if (ret < 0) {
        DVFS_REPORT(backend, FREQ_STEP_DO_DVFS, "snprintf err = %d\n", ret);
        return lock_result::not_made;
    }
    window_outcome outcome = {};
    int32_t result = 0;
    refusal_report report = state == nullptr ? refusal_report::host : refusal_report::count;
    // Each device's own share of the lock, for its policy's figures.
    uint32_t device_refused[kClusterDeviceSlots] = {};
    bool device_taken[kClusterDeviceSlots] = {};
    for (int32_t d = 0; d < devices; ++d) {
        freq_text device_text = {};
        ret = d == 0 ? 0 : format_freq(device_text, device_freq(windows[0], windows[d], freq));
        if (ret < 0) {
            DVFS_REPORT(backend, FREQ_STEP_DO_DVFS, "snprintf err = %d\n", ret);
            return lock_result::not_made;
        }
        const char *written = d == 0 ? text : device_text;
        window_outcome device_outcome = {};
        result |= set_freq_window(backend, windows[d].device, written, written, node_writer::device(), report,
                                  &device_outcome);
        outcome.refused += device_outcome.refused;
        outcome.landed = outcome.landed || device_outcome.landed;
        device_refused[d] = device_outcome.refused;
        device_taken[d] = device_outcome.landed;
        if (device_outcome.refused != 0 && outcome.first.error == 0) {
            outcome.first = device_outcome.first;
        }
    }
    if (state != nullptr && outcome.refused != 0) {
        sweep_figures_refused(cluster_index, outcome.refused);
        if (state->locks == 0) {
            tally_device_locks(cluster_index, devices, device_refused, device_taken, false);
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
        lock_or_unlock_big_cluster_freq(first_core(cluster_index), text, nullptr, 1);
    }
    (void)usleep(g_platform_config.dvfs_delay_us);
    if (state != nullptr) {
        tally_device_locks(cluster_index, devices, device_refused, device_taken, true);
    }
    return result != 0 || outcome.refused != 0 ? lock_result::refused : lock_result::made;
}

bool is_cluster_index(int cluster_index)
{
    return cluster_index >= 0 && cluster_index < COHPROBE_CLUSTER_SLOTS;
}

} // namespace

bool sweep_goes_on(const sweep_state *state)
{
    return !stop_requested() && (state == nullptr || !state->ended_at_start);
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

void sweep_cluster(const dvfs_backend &backend, uint32_t cluster_index, const freq_table_t &freq_table,
                   const freq_count_t &freq_count, sweep_state *state)
{
    int32_t count = freq_count[cluster_index];
    if (!is_usable_count(count)) {
        return;
    }
    if (state != nullptr) {
        sweep_figures_cluster(static_cast<int>(cluster_index));
    }
    uint32_t low = freq_table[cluster_index][0];
    uint32_t high = freq_table[cluster_index][count - 1];
    (void)do_dvfs(backend, static_cast<int>(cluster_index), low, high, state);
    if (!sweep_goes_on(state)) {
        return;
    }
    (void)do_dvfs(backend, static_cast<int>(cluster_index), high, low, state);
}

} // namespace cohprobe

// The one implementation of frequency control behind the cpufreq and devfreq backends,
// parameterised by the backend's table: the node readers, the window of one device, and the lock
// and restore walk over the present clusters.
//
// Every report below names the backend's own tag and source unit, so the devfreq interface reads
// as its own unit in the platform log although it runs this code.
#include "dvfs/freq_backend.h"

#include "base/node.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/dvfs_flag.h"
#include "dvfs/freq_text.h"
#include "platform/cluster_index.h"
#include "platform/topology_nodes.h"
#include "securec.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cohprobe {

namespace {

// The nodes that a function of the shared implementation picks as a parameter: each name points
// at its field of the backend's table.
using freq_node = required<const char *> freq_node_formats::*;

constexpr freq_node FREQ_NODE_DIRECTORY = &freq_node_formats::directory;
constexpr freq_node FREQ_NODE_MAX = &freq_node_formats::max;
constexpr freq_node FREQ_NODE_MIN = &freq_node_formats::min;
constexpr freq_node FREQ_NODE_CURRENT = &freq_node_formats::current;
constexpr freq_node FREQ_NODE_AVAILABLE = &freq_node_formats::available;
constexpr freq_node FREQ_NODE_HARDWARE_MAX = &freq_node_formats::hardware_max;

const char *node_format(const dvfs_backend &backend, freq_node node)
{
    return backend.node_format.*node;
}

// The available list is parsed from its first 1023 bytes at most.
constexpr size_t kAvailableTextSize = 1024;

// Formats the backend's node path for a device; the formatter's result (negative: no path).
int format_node_path(const dvfs_backend &backend, freq_node node, int device, path_buffer &path)
{
    return snprintf_s(path, sizeof(path), sizeof(path) - 1, node_format(backend, node), device);
}

bool is_held_restore_skipped(const dvfs_backend &backend, int cluster_index)
{
    if (!dvfs_flag_holds_big()) {
        return false;
    }
    return backend.hold_restore == hold_restore_rule::skip_all || cluster_index == static_cast<int>(kMid);
}

// The same with the frequency table read anew on every call: a host may have changed the lists
// since the last one.
int32_t open_cluster_windows(const dvfs_backend &backend, cluster_window window)
{
    freq_table_t freq_table = {};
    freq_count_t freq_count = {};
    freq_highest_t highest = {};
    if (get_all_freq(backend, freq_table, freq_count, &highest) != 0) {
        return -1;
    }
    cluster_limits full = {};
    full_range_limits(backend, freq_table, freq_count, highest, full);
    return open_cluster_windows(backend, window, freq_table, freq_count, node_writer::device(), refusal_report::host,
                                &full);
}

} // namespace

int first_core(int cluster_index)
{
    return static_cast<int>(g_cpu_topo_config.coreid_start[cluster_index]);
}

namespace {

// The first CPU of the policy that cpu leads to, or -1 when it has none or it cannot be read
// (after the read's line).
int32_t policy_leader(const dvfs_backend &backend, int32_t cpu)
{
    char path[kKeptPathSize] = {};
    int32_t start = -1;
    int32_t num = 0;
    if (read_policy_cpus(step_tag(backend, FREQ_STEP_GET_ALL), cpu, path, start, num) != policy_nodes::present) {
        return -1;
    }
    return start;
}

} // namespace

bool own_list_window(const dvfs_backend &backend, device_window &window)
{
    uint32_t row[COHPROBE_FREQ_SLOTS] = {};
    uint32_t highest = 0;
    int32_t count = get_available_freq(backend, window.device, row, &highest);
    if (!is_usable_count(count)) {
        return false;
    }
    window.min = row[0];
    window.max = highest != 0 ? highest : row[count - 1];
    return true;
}

int32_t find_cluster_devices(const dvfs_backend &backend, int i, device_window (&windows)[kClusterDeviceSlots])
{
    int32_t leaders[kClusterDeviceSlots] = {};
    int32_t count = 1;
    windows[0] = {first_core(i), 0, 0, -1};
    if (!backend.many_devices_per_cluster) {
        return count;
    }
    // Policies are told apart by their first CPU; the first core drives its own one whatever that is.
    leaders[0] = policy_leader(backend, first_core(i));
    windows[0].policy = leaders[0];
    const int32_t start = static_cast<int32_t>(g_cpu_topo_config.coreid_start[i]);
    const int32_t end = start + static_cast<int32_t>(g_cpu_topo_config.core_num[i]);
    for (int32_t cpu = start + 1; cpu < end; ++cpu) {
        int32_t leader = policy_leader(backend, cpu);
        bool known = leader < 0;
        for (int32_t n = 0; n < count && !known; ++n) {
            known = leaders[n] == leader;
        }
        if (known) {
            continue;
        }
        if (count == kClusterDeviceSlots) {
            DVFS_REPORT(backend, FREQ_STEP_GET_ALL,
                        "cluster%d holds more than %d cpufreq policies: the one of cpu%d and those after it are left "
                        "alone\n",
                        i, kClusterDeviceSlots, static_cast<int>(cpu));
            break;
        }
        device_window window = {static_cast<int>(leader), 0, 0, leader};
        if (own_list_window(backend, window)) {
            leaders[count] = leader;
            windows[count] = window;
            ++count;
        }
    }
    return count;
}

void full_range_limits(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count,
                       const freq_highest_t &highest, cluster_limits &limits)
{
    limits = {};
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        if (g_cpu_topo_config.has_cluster[i] == 0 || !is_usable_count(freq_count[i])) {
            continue;
        }
        limits.count[i] = find_cluster_devices(backend, i, limits.window[i]);
        limits.window[i][0].min = freq_table[i][0];
        limits.window[i][0].max = highest[i] != 0 ? highest[i] : freq_table[i][freq_count[i] - 1];
    }
}

int32_t read_current_limits(const dvfs_backend &backend, const cluster_limits &full, cluster_limits &limits)
{
    limits = full;
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        for (int32_t d = 0; d < full.count[i]; ++d) {
            device_window &window = limits.window[i][d];
            const freq_node nodes[] = {FREQ_NODE_MIN, FREQ_NODE_MAX};
            uint32_t *values[] = {&window.min, &window.max};
            for (size_t n = 0; n < 2; ++n) {
                path_buffer path = {};
                char text[kFreqTextSize] = {};
                int32_t got = -1;
                int error = format_node_path(backend, nodes[n], window.device, path) < 0
                                ? ENAMETOOLONG
                                : read_node_error(path, text, sizeof(text) - 1, got);
                *values[n] = got > 0 ? parse_freq(text) : 0;
                if (*values[n] == 0) {
                    DVFS_REPORT(backend, FREQ_STEP_PROCESS, "node %s cannot be read, errno %d: run refused\n", path,
                                error != 0 ? error : EINVAL);
                    return -1;
                }
            }
        }
    }
    return 0;
}

namespace {

// One device's window, low to high.
window_result open_device_window(const dvfs_backend &backend, bool restoring, freq_step step, int device,
                                 bool first_device, uint32_t low, uint32_t high, node_writer writer,
                                 refusal_report report)
{
    freq_text min_text = {};
    freq_text max_text = {};
    int ret = format_freq(min_text, low);
    if (ret >= 0) {
        ret = format_freq(max_text, high);
    }
    if (ret < 0) {
        if (writer.reports()) {
            DVFS_REPORT(backend, step, "snprintf err = %d\n", ret);
        }
        return window_result::not_written;
    }
    // The hook hears of the unlock before the window opens, so that a platform holding the
    // cluster elsewhere lets go first; it knows a cluster by its first core. It is the run's
    // alone: a guardian that puts the device back makes async-signal-safe calls only.
    if (first_device && restoring && backend.calls_platform_hook && writer.writes_to_device()) {
        lock_or_unlock_big_cluster_freq(device, min_text, max_text, 0);
    }
    window_outcome outcome = {};
    if (set_freq_window(backend, device, min_text, max_text, writer, report, &outcome) != 0 && outcome.refused == 0) {
        return window_result::not_written;
    }
    return outcome.refused == 0 ? window_result::taken : window_result::refused;
}

} // namespace

window_result open_cluster_window(const dvfs_backend &backend, cluster_window window, int i,
                                  const freq_table_t &freq_table, const freq_count_t &freq_count, node_writer writer,
                                  refusal_report report, const cluster_limits *limits)
{
    bool restoring = window == cluster_window::full_range;
    freq_step step = restoring ? FREQ_STEP_RESTORE_INNER : FREQ_STEP_LOCK_HIGHEST;
    int32_t count = freq_count[i];
    if (!is_usable_count(count)) {
        if (writer.reports()) {
            DVFS_REPORT(backend, step, "invalid freq count %d\n", count);
        }
        return window_result::not_written;
    }
    // Without the windows of its devices, the cluster is its first core's device alone.
    device_window first_only = {first_core(i), freq_table[i][0], freq_table[i][count - 1], -1};
    const device_window *windows = limits != nullptr ? limits->window[i] : &first_only;
    const int32_t devices = limits != nullptr ? limits->count[i] : 1;
    window_result result = window_result::taken;
    for (int32_t d = 0; d < devices; ++d) {
        // The lock gives the first device its row's highest, and each other device its own.
        uint32_t high = d == 0 && !restoring ? freq_table[i][count - 1] : windows[d].max;
        uint32_t low = restoring ? windows[d].min : high;
        window_result opened =
            open_device_window(backend, restoring, step, windows[d].device, d == 0, low, high, writer, report);
        // A device that cannot be written stops the cluster as it stops the walk.
        if (opened == window_result::not_written) {
            return opened;
        }
        // The worst of the devices' answers: the answers run from taken to not written.
        result = opened > result ? opened : result;
    }
    return result;
}

int32_t open_cluster_windows(const dvfs_backend &backend, cluster_window window, const freq_table_t &freq_table,
                             const freq_count_t &freq_count, node_writer writer, refusal_report report,
                             const cluster_limits *limits)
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
        window_result opened = open_cluster_window(backend, window, i, freq_table, freq_count, writer, report, limits);
        if (opened == window_result::not_written || (opened == window_result::refused && !restoring)) {
            return -1;
        }
        if (opened == window_result::refused) {
            result = -1;
        }
    }
    return result;
}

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
    int32_t got = -1;
    (void)read_node_error(path, text, sizeof(text) - 1, got);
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

int32_t get_available_freq(const dvfs_backend &backend, int device, uint32_t (&row)[COHPROBE_FREQ_SLOTS],
                           uint32_t *highest)
{
    path_buffer path = {};
    char text[kAvailableTextSize] = {};
    int ret = format_node_path(backend, FREQ_NODE_AVAILABLE, device, path);
    if (ret < 0) {
        DVFS_REPORT(backend, FREQ_STEP_GET_AVAILABLE, "snprintf err = %d\n", ret);
        return -1;
    }
    int32_t got = -1;
    int error = read_node_error(path, text, sizeof(text) - 1, got);
    if (got < 0) {
        // A list that is there but cannot be read says nothing of whether the device has
        // frequency control: the run cannot know what it would change.
        if (!is_missing_node(error)) {
            DVFS_REPORT(backend, FREQ_STEP_GET_AVAILABLE, "node %s cannot be read, errno %d: run refused\n", path,
                        error);
            return kUnreadableList;
        }
        DVFS_REPORT(backend, FREQ_STEP_GET_AVAILABLE, "read available freq fail %d\n", got);
        return -1;
    }
    text[got] = '\0';
    static_assert(COHPROBE_FREQ_SLOTS == kFreqListSlots, "a row holds what a list keeps");
    freq_list_fault fault = {};
    uint32_t last = 0;
    int32_t stored = parse_freq_list(text, static_cast<size_t>(got), row, fault, &last);
    if (stored < 0) {
        char shown[kShownEntrySize] = {};
        show_entry(text, fault, shown);
        DVFS_REPORT(backend, FREQ_STEP_GET_AVAILABLE,
                    "node %s lists \"%s\", not a frequency from 1 to 4294967295: list refused, cluster left alone\n",
                    path, shown);
        return kInvalidListCount;
    }
    if (stored < 1) {
        return kEmptyList;
    }
    // A list that filled the whole buffer may go on past it: its real end is the hardware's.
    if (got == static_cast<int32_t>(sizeof(text) - 1) && node_format(backend, FREQ_NODE_HARDWARE_MAX) != nullptr) {
        char max_text[kFreqTextSize] = {};
        int32_t max_got = -1;
        if (format_node_path(backend, FREQ_NODE_HARDWARE_MAX, device, path) >= 0 &&
            read_node_error(path, max_text, sizeof(max_text) - 1, max_got) == 0 && max_got > 0 &&
            parse_freq(max_text) != 0) {
            last = parse_freq(max_text);
        }
    }
    if (highest != nullptr) {
        *highest = last;
    }
    return stored;
}

namespace {

// Whether a cluster's list node is there, asked without a report, so that a device without
// frequency control reads as it always did: its first cluster's lines, then the summary.
bool has_list_node(const dvfs_backend &backend, int device)
{
    path_buffer path = {};
    return format_node_path(backend, FREQ_NODE_AVAILABLE, device, path) >= 0 && access(path, F_OK) == 0;
}

void report_unlisted(const dvfs_backend &backend, int device, bool missing)
{
    path_buffer path = {};
    (void)format_node_path(backend, FREQ_NODE_AVAILABLE, device, path);
    if (missing) {
        DVFS_REPORT(backend, FREQ_STEP_GET_AVAILABLE, "node %s is not there: list refused, cluster left alone\n", path);
    } else {
        DVFS_REPORT(backend, FREQ_STEP_GET_AVAILABLE, "node %s lists no frequency: list refused, cluster left alone\n",
                    path);
    }
}

} // namespace

int32_t get_all_freq(const dvfs_backend &backend, freq_table_t &freq_table, freq_count_t &freq_count,
                     freq_highest_t *highest)
{
    int first_unlisted = -1;
    bool any_list = false;
    bool missing[COHPROBE_CLUSTER_SLOTS] = {};
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        if (g_cpu_topo_config.has_cluster[i] == 0) {
            continue;
        }
        int32_t stored = -1;
        missing[i] = !has_list_node(backend, first_core(i));
        if (!missing[i]) {
            stored = get_available_freq(backend, first_core(i), freq_table[i],
                                        highest != nullptr ? &(*highest)[i] : nullptr);
        }
        if (stored == kUnreadableList) {
            freq_count[i] = -1;
            return kUnreadableList;
        }
        // A path that does not format fails the read as it always did.
        if (stored == -1 && !missing[i]) {
            freq_count[i] = -1;
            DVFS_REPORT(backend, FREQ_STEP_GET_ALL, "cpufreq is not enabled. Exit dvfs process!\n");
            return -1;
        }
        if (stored == -1 || stored == kEmptyList) {
            freq_count[i] = -1;
            first_unlisted = first_unlisted < 0 ? i : first_unlisted;
            continue;
        }
        freq_count[i] = stored;
        any_list = true;
    }
    if (first_unlisted < 0) {
        return 0;
    }
    // Frequency control is missing only where no cluster lists a frequency; a cluster without a
    // list beside others that have one is that cluster's fault, and the run fails for it.
    if (!any_list) {
        if (missing[first_unlisted]) {
            (void)get_available_freq(backend, first_core(first_unlisted), freq_table[first_unlisted]);
        } else {
            DVFS_REPORT(backend, FREQ_STEP_GET_AVAILABLE, "get available_freq error\n");
        }
        DVFS_REPORT(backend, FREQ_STEP_GET_ALL, "cpufreq is not enabled. Exit dvfs process!\n");
        return -1;
    }
    for (int i = first_unlisted; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        if (g_cpu_topo_config.has_cluster[i] != 0 && freq_count[i] == -1) {
            report_unlisted(backend, first_core(i), missing[i]);
            freq_count[i] = kInvalidListCount;
        }
    }
    return 0;
}

int32_t restore_freq_inner(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count)
{
    // The rows' last entries are the highest the host gave.
    const freq_highest_t highest = {};
    cluster_limits full = {};
    full_range_limits(backend, freq_table, freq_count, highest, full);
    return open_cluster_windows(backend, cluster_window::full_range, freq_table, freq_count, node_writer::device(),
                                refusal_report::host, &full);
}

int32_t lock_highest_freq(const dvfs_backend &backend)
{
    return open_cluster_windows(backend, cluster_window::highest_only);
}

int32_t restore_freq(const dvfs_backend &backend)
{
    return open_cluster_windows(backend, cluster_window::full_range);
}

} // namespace cohprobe

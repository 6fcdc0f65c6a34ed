// The one implementation behind the two frequency backends (per-CPU cpufreq and per-cluster
// devfreq): the backend table, the node readers, the max-min-max window of one device, and the
// walk that locks or restores every present cluster. What differs between the backends is data:
// the node paths, the tags and source unit of their reports, and three behaviours, all held in a
// dvfs_backend record that each unit defines. The sweep is dvfs/freq_sweep.h, the run over it
// dvfs/dvfs_run.h.
#ifndef COHPROBE_DVFS_FREQ_BACKEND_H
#define COHPROBE_DVFS_FREQ_BACKEND_H

#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/end_plan.h"
#include "dvfs/freq_table.h"
#include "dvfs/refused_write.h"

#include <stdint.h>

namespace cohprobe {

// A field that every backend table must give. It has no default, so a table that leaves it out
// does not compile, whichever compiler builds it (clang does not warn of a designated initializer
// left out, as gcc does).
template <typename T> struct required {
    T value;
    constexpr required(T given) : value(given) {}
    constexpr operator T() const { return value; }
};

// Node path formats of a backend, each taking the device number (the cluster's first core).
struct freq_node_formats {
    required<const char *> directory; // checked for existence before any limit is written
    required<const char *> max;
    required<const char *> min;
    required<const char *> current;
    required<const char *> available;
    // The hardware's highest frequency, for a list too long to be read to its end; null where the
    // backend has no such node.
    required<const char *> hardware_max;
};

// The reporting functions (and steps) whose tags differ between the backends.
struct freq_step_tags {
    required<const char *> get_current;
    required<const char *> unlock;
    required<const char *> do_dvfs;
    required<const char *> get_available;
    required<const char *> get_all;
    required<const char *> restore_inner;
    required<const char *> lock_highest;
    required<const char *> traverse;
    required<const char *> process; // the DVFS run itself
};

// Which clusters the final restore leaves alone while the DVFS flag holds the big cluster.
enum class hold_restore_rule {
    skip_mid, // cpufreq: the mid cluster is left as it is
    skip_all, // devfreq: no cluster is restored at all
};

struct dvfs_backend {
    required<const char *> log_unit;
    freq_node_formats node_format;
    freq_step_tags tag;
    // Whether locks and restores call the platform hook lock_or_unlock_big_cluster_freq.
    required<bool> calls_platform_hook;
    required<hold_restore_rule> hold_restore;
    // Whether the DVFS run forbids the idle states for its passes.
    required<bool> switches_cpuidle;
    // Whether a DVFS run keeps the record of its changes (dvfs/change_record.h) and puts back
    // what it found; a run without one gives every cluster its full range at its end.
    required<bool> records_changes;
    // Whether a cluster's CPUs may sit in several devices of their own (cpufreq policies), each
    // locked and put back with the cluster; otherwise the cluster is its first core's device alone.
    required<bool> many_devices_per_cluster;
};

extern const dvfs_backend cpufreq_backend;
extern const dvfs_backend devfreq_backend;

// The reporting functions and steps that a function of the shared implementation picks as a
// parameter: each name points at its field of the backend's table.
using freq_step = required<const char *> freq_step_tags::*;

constexpr freq_step FREQ_STEP_GET_CURRENT = &freq_step_tags::get_current;
constexpr freq_step FREQ_STEP_UNLOCK = &freq_step_tags::unlock;
constexpr freq_step FREQ_STEP_DO_DVFS = &freq_step_tags::do_dvfs;
constexpr freq_step FREQ_STEP_GET_AVAILABLE = &freq_step_tags::get_available;
constexpr freq_step FREQ_STEP_GET_ALL = &freq_step_tags::get_all;
constexpr freq_step FREQ_STEP_RESTORE_INNER = &freq_step_tags::restore_inner;
constexpr freq_step FREQ_STEP_LOCK_HIGHEST = &freq_step_tags::lock_highest;
constexpr freq_step FREQ_STEP_TRAVERSE = &freq_step_tags::traverse;
constexpr freq_step FREQ_STEP_PROCESS = &freq_step_tags::process;

inline const char *step_tag(const dvfs_backend &backend, freq_step step)
{
    return backend.tag.*step;
}

// A report of the backend's step, under the backend's own source unit.
#define DVFS_REPORT(backend, step, msg, ...)                                                                           \
    COHPROBE_REPORT_UNIT(static_cast<const char *>((backend).log_unit), ::cohprobe::step_tag((backend), (step)),       \
                         msg __VA_OPT__(, ) __VA_ARGS__)

// A row that get_all_freq filled: its first entry is the lowest and entry count - 1 the highest.
inline bool is_usable_count(int32_t count)
{
    return count >= 1 && count <= COHPROBE_FREQ_SLOTS;
}

// The device through which a cluster's frequency is driven: its first core.
int first_core(int cluster_index);

// freq_count of a present cluster whose list holds an entry that is not a frequency, or that has
// no list while another cluster has one: the cluster is left alone (not locked, swept or
// restored) and whatever asked for it fails.
constexpr int32_t kInvalidListCount = -2;
// What get_available_freq answers for a list without any entry, and for one it could not read.
constexpr int32_t kEmptyList = -3;
constexpr int32_t kUnreadableList = -4;

// How the refused writes of a window are told.
enum class refusal_report {
    host,    // a host's own call: one line per refused write, and the call fails
    run_end, // the run's end: one line per refused write, with what the user does about it
    count,   // the sweep: no line, the refusals are counted for the run's end
};

// What the writes of one frequency window came to. The first maximum write does not count: a
// kernel that refuses a maximum below the current minimum refuses it whenever the window moves
// down, and the last write lands it.
struct window_outcome {
    uint32_t refused;
    refused_write first;
    bool landed; // at least one write was taken
};

// What the walk over the present clusters opens each one to.
enum class cluster_window {
    full_range,   // the restore: lowest to highest, or the window of limits given
    highest_only, // the highest frequency alone: the lock
};

// What opening one cluster's window came to.
enum class window_result {
    taken,       // every write counted was taken
    refused,     // some were refused, each told as the report asked
    not_written, // the window could not be written at all
};

// The devices (cpufreq policies) a cluster can hold; a cluster with more has those after them
// left alone, said in one line.
constexpr int kClusterDeviceSlots = 8;

// One device of a cluster, driven through its node paths, and a window of it.
struct device_window {
    int device;
    uint32_t min;
    uint32_t max;
    // The cpufreq policy's number (the first CPU its related_cpus names), for the run's figures;
    // -1 where it is not known (the devfreq backend, or a policy that cannot be read).
    int32_t policy;
};

// The window each device of each present cluster is given back, by cluster index; a cluster's
// device 0 is its first core's.
struct cluster_limits {
    int32_t count[COHPROBE_CLUSTER_SLOTS];
    device_window window[COHPROBE_CLUSTER_SLOTS][kClusterDeviceSlots];
};

// The devices of present cluster i: device 0 its first core's, without a window, then each other
// cpufreq policy that a CPU of the cluster leads to, once, through the first CPU its related_cpus
// names, with its own list's lowest and highest as its window (a policy whose list cannot be used
// is left out, after the read's lines). The number of devices.
int32_t find_cluster_devices(const dvfs_backend &backend, int cluster_index,
                             device_window (&windows)[kClusterDeviceSlots]);
// A device's window from its own list: its lowest to its real highest. False when the list cannot
// be used, after the read's lines.
bool own_list_window(const dvfs_backend &backend, device_window &window);

// ---- the shared implementation ------------------------------------------------------------------

// The full range of every device of every cluster with a usable row: the first device's list's
// first entry to its real highest, each other device its own list's ends.
void full_range_limits(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count,
                       const freq_highest_t &highest, cluster_limits &limits);
// The limits that every device of full (the full ranges) has now, read from its nodes; -1 after a
// line naming a node that cannot be read.
int32_t read_current_limits(const dvfs_backend &backend, const cluster_limits &full, cluster_limits &limits);

// Stores the bits of the unsigned frequency that parse_freq reads from the current-frequency node.
int32_t get_current_freq(const dvfs_backend &backend, int device, int32_t *freq);
// Into a plan, the limits are planned and the directory check is left to whoever carries it out.
// -1 when the window could not be written at all (after a report); refused writes are told as
// report says and put into outcome, and with refusal_report::host they fail the call too.
int32_t set_freq_window(const dvfs_backend &backend, int device, const char *min_freq, const char *max_freq,
                        node_writer writer = node_writer::device(), refusal_report report = refusal_report::host,
                        window_outcome *outcome = nullptr);
// Number of frequencies stored into row (1 to 20), kInvalidListCount for a list with an entry
// that is not a frequency, kEmptyList for a list without any, kUnreadableList for one that is
// there but cannot be read (after a line naming it and the errno), or -1 (a missing list, after
// the read's lines). highest, when given, gets the last entry of the whole list.
int32_t get_available_freq(const dvfs_backend &backend, int device, uint32_t (&row)[COHPROBE_FREQ_SLOTS],
                           uint32_t *highest = nullptr);
// 0 when every present cluster was read, a cluster without a usable list having kInvalidListCount
// while another has one; -1 when no cluster lists a frequency ("cpufreq is not enabled"), and
// kUnreadableList when a list that is there cannot be read: that is no device without frequency
// control but an error of whoever asked.
int32_t get_all_freq(const dvfs_backend &backend, freq_table_t &freq_table, freq_count_t &freq_count,
                     freq_highest_t *highest = nullptr);
// Opens one present cluster's window through its first core; its refused writes are told as report
// says. Into a plan, the writes go there instead of to the device. The full range is limits' window
// of the cluster when given, else its row's first to count - 1.
window_result open_cluster_window(const dvfs_backend &backend, cluster_window window, int cluster_index,
                                  const freq_table_t &freq_table, const freq_count_t &freq_count, node_writer writer,
                                  refusal_report report, const cluster_limits *limits = nullptr);
// Gives each present cluster in turn its window; the full range leaves alone the clusters that
// the DVFS flag holds, and every window passes over a cluster whose list was refused (failing
// once the others are done). A cluster that cannot be written stops the walk; one whose writes
// were refused stops a lock, while a restore goes on to the clusters after it. Into a plan, the
// restore's writes go there instead of to the device.
int32_t open_cluster_windows(const dvfs_backend &backend, cluster_window window, const freq_table_t &freq_table,
                             const freq_count_t &freq_count, node_writer writer = node_writer::device(),
                             refusal_report report = refusal_report::host, const cluster_limits *limits = nullptr);
int32_t restore_freq_inner(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count);
int32_t lock_highest_freq(const dvfs_backend &backend);
int32_t restore_freq(const dvfs_backend &backend);

} // namespace cohprobe

// The multi-pair run reaches the run over a backend through this header.
#include "dvfs/dvfs_run.h"

#endif

// The one implementation behind the two frequency backends (per-CPU cpufreq and per-cluster
// devfreq). What differs between them is data: the node paths, the tags and source unit of their
// reports, and three behaviours, all held in a dvfs_backend record that each unit defines.
#ifndef COHPROBE_DVFS_FREQ_BACKEND_H
#define COHPROBE_DVFS_FREQ_BACKEND_H

#include "cohprobe.h"
#include "dvfs/end_plan.h"
#include "dvfs/freq_table.h"
#include "dvfs/refused_write.h"

#include <stdint.h>

namespace cohprobe {

// The DVFS flag behind get_dvfs_flag and set_dvfs_flag (cpu_dvfs.cpp); the passes and the restore
// read it.
extern int g_dvfs_flag;

// The DVFS flag value that holds the big cluster at its highest frequency.
constexpr int kDvfsFlagHoldBig = 4;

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
};

extern const dvfs_backend cpufreq_backend;
extern const dvfs_backend devfreq_backend;

// freq_count of a present cluster whose list holds an entry that is not a frequency: the cluster
// is left alone (not locked, swept or restored) and whatever asked for it fails.
constexpr int32_t kInvalidListCount = -2;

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

// The refused writes of one cluster during a run's sweep.
struct cluster_tally {
    uint32_t refused;
    refused_write first;
};

// A run's sweep so far. Its first lock decides whether the run can change the device at all.
struct sweep_state {
    uint32_t locks;
    // The first lock was refused: the run ends there, and this cluster (when the lock changed
    // anything) is put back with the idle states.
    bool ended_at_start;
    int touched_cluster;
    cluster_tally tally[COHPROBE_CLUSTER_SLOTS];
};

// ---- the shared implementation ------------------------------------------------------------------

// Stores the bits of the unsigned frequency that parse_freq reads from the current-frequency node.
int32_t get_current_freq(const dvfs_backend &backend, int device, int32_t *freq);
// Into a plan, the limits are planned and the directory check is left to whoever carries it out.
// -1 when the window could not be written at all (after a report); refused writes are told as
// report says and put into outcome, and with refusal_report::host they fail the call too.
int32_t set_freq_window(const dvfs_backend &backend, int device, const char *min_freq, const char *max_freq,
                        node_writer writer = node_writer::device(), refusal_report report = refusal_report::host,
                        window_outcome *outcome = nullptr);
// -1 when a lock could not be made or a write of it was refused. Inside a run, state counts the
// refusals instead of reporting them, and a refused first lock ends the sweep.
int32_t do_dvfs(const dvfs_backend &backend, int cluster_index, uint32_t first_freq, uint32_t second_freq,
                sweep_state *state = nullptr);
// Number of frequencies stored into row (1 to 20), kInvalidListCount for a list with an entry
// that is not a frequency, or -1.
int32_t get_available_freq(const dvfs_backend &backend, int device, uint32_t (&row)[COHPROBE_FREQ_SLOTS]);
int32_t get_all_freq(const dvfs_backend &backend, freq_table_t &freq_table, freq_count_t &freq_count);
int32_t restore_freq_inner(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count);
int32_t lock_highest_freq(const dvfs_backend &backend);
int32_t restore_freq(const dvfs_backend &backend);
// The DVFS run: takes the device and the stop guard, then sweeps and ends as below.
int32_t dvfs_process(const dvfs_backend &backend, int cluster, uint32_t seconds);
// What the multi-pair run does between its sweep's last window and the run's end: the pairs stop
// there, so that every window falls inside their traffic and the device is put back after them.
struct sweep_end_hook {
    void (*call)(void *context);
    void *context;
};
// The sweep and its end for a caller that holds the device and its stop guard already (the
// multi-pair run): a stop ends it within one settle time and fails it, and the caller lets the
// signal through once its own processes are done. before_end, when given, is called once the
// passes are over (or the first lock was refused), before anything is put back.
int32_t sweep_held_device(const dvfs_backend &backend, int cluster, uint32_t seconds, sweep_end_hook before_end = {});

} // namespace cohprobe

#endif

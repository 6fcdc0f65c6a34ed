// The one implementation behind the two frequency backends (per-CPU cpufreq and per-cluster
// devfreq). What differs between them is data: the node paths, the tags and source unit of their
// reports, and three behaviours, all held in a dvfs_backend record that each unit defines.
#ifndef COHPROBE_DVFS_FREQ_BACKEND_H
#define COHPROBE_DVFS_FREQ_BACKEND_H

#include "cohprobe.h"
#include "dvfs/cpu_dvfs.h"
#include "dvfs/end_guardian.h"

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

// ---- the shared implementation ------------------------------------------------------------------

// Stores the bits of the unsigned frequency that parse_freq reads from the current-frequency node.
int32_t get_current_freq(const dvfs_backend &backend, int device, int32_t *freq);
// With a plan, the limits are planned and the directory check is left to whoever carries it out.
int32_t unlock_freq(const dvfs_backend &backend, int device, const char *min_freq, const char *max_freq,
                    write_plan *plan = nullptr);
void do_dvfs(const dvfs_backend &backend, int cluster_index, uint32_t first_freq, uint32_t second_freq);
// Number of frequencies stored into row (1 to 20), or -1.
int32_t get_available_freq(const dvfs_backend &backend, int device, uint32_t (&row)[COHPROBE_FREQ_SLOTS]);
int32_t get_all_freq(const dvfs_backend &backend, freq_table_t &freq_table, freq_count_t &freq_count);
int32_t restore_freq_inner(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count);
int32_t lock_highest_freq(const dvfs_backend &backend);
int32_t restore_freq(const dvfs_backend &backend);
int32_t dvfs_process(const dvfs_backend &backend, int cluster, int seconds);

} // namespace cohprobe

#endif

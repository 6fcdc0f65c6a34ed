// Internal interface of the frequency-control unit: the frequency table, the two frequency
// backends (per-CPU cpufreq and per-cluster devfreq) and the idle-state switch.
//
// Both backends run one implementation. What differs between them is data: the node paths, the
// tags and source unit of their reports, and four behaviours, all held in a dvfs_backend record.
#ifndef COHPROBE_DVFS_CPU_DVFS_H
#define COHPROBE_DVFS_CPU_DVFS_H

#include "cohprobe.h"

#include <stdint.h>

namespace cohprobe {

// Row i: the available frequencies of cluster index i as the kernel lists them.
using freq_table_t = uint32_t[COHPROBE_CLUSTER_SLOTS][COHPROBE_FREQ_SLOTS];
// Entry i: frequencies stored in row i (1 to 20), 0 for an absent cluster, -1 after a failed read.
using freq_count_t = int32_t[COHPROBE_CLUSTER_SLOTS];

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

// ---- the shared implementation, parameterised by the backend ------------------------------------

int32_t get_current_freq(const dvfs_backend &backend, int device, int32_t *freq);
int32_t unlock_freq(const dvfs_backend &backend, int device, const char *min_freq, const char *max_freq);
void do_dvfs(const dvfs_backend &backend, int cluster_index, int first_freq, int second_freq);
// Number of frequencies stored into row (1 to 20), or -1.
int32_t get_available_freq(const dvfs_backend &backend, int device, uint32_t (&row)[COHPROBE_FREQ_SLOTS]);
int32_t get_all_freq(const dvfs_backend &backend, freq_table_t &freq_table, freq_count_t &freq_count);
int32_t restore_freq_inner(const dvfs_backend &backend, const freq_table_t &freq_table, const freq_count_t &freq_count);
int32_t lock_highest_freq(const dvfs_backend &backend);
int32_t restore_freq(const dvfs_backend &backend);
int32_t dvfs_process(const dvfs_backend &backend, int cluster, int seconds);

// ---- the cpufreq unit's internal functions ------------------------------------------------------

int32_t get_available_freq(int coreid, uint32_t (&row)[COHPROBE_FREQ_SLOTS]);
int32_t get_all_freq(freq_table_t &freq_table, freq_count_t &freq_count);
int32_t restore_freq_inner(const freq_table_t &freq_table, const freq_count_t &freq_count);
// 1 forbids idle states 0 to 2 of every core of every present cluster, 0 allows them; 0 when the
// pass ran (or was skipped because g_index is 1), -1 when the flag or a path does not format.
int32_t switch_cpuidle(int32_t disable);
int32_t switch_cpuidle_by_coreid(uint32_t coreid, const char *flag_text);
// The online write of one core; -1 after its own report.
int32_t cpu_core_power_ctrl(uint32_t coreid, uint32_t power_ctrl);

// ---- the devfreq unit's internal functions ------------------------------------------------------

int32_t kel_get_available_freq(int device, uint32_t (&row)[COHPROBE_FREQ_SLOTS]);
int32_t kel_get_all_freq(freq_table_t &freq_table, freq_count_t &freq_count);
int32_t kel_restore_freq_inner(const freq_table_t &freq_table, const freq_count_t &freq_count);

} // namespace cohprobe

#endif

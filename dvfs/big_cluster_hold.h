// The hold of the big cluster at its highest frequency, which the DVFS flag asks of a run (and a
// host of keep_big_cluster_highest_freq).
#ifndef COHPROBE_DVFS_BIG_CLUSTER_HOLD_H
#define COHPROBE_DVFS_BIG_CLUSTER_HOLD_H

#include "dvfs/freq_table.h"

#include <stdint.h>

namespace cohprobe {

struct sweep_state;

// Whether the big cluster has been held in this process: it is held at most once.
bool is_big_cluster_held();
// Locks the big cluster at the highest frequency of its row, through cpufreq whichever backend
// asks, with the run's sweep state (null outside a run). 0 when it is held (now or before) or
// there is nothing to hold; -1 when the lock was refused, and a later call tries again.
int32_t hold_big_cluster(const freq_table_t &freq_table, const freq_count_t &freq_count, sweep_state *state);

} // namespace cohprobe

#endif

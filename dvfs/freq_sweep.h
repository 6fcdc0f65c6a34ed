// The sweep of a DVFS run: each lock of a cluster to one frequency and its settle time, the four
// locks of one cluster's sweep, and the tally of the writes the kernel refused on the way.
#ifndef COHPROBE_DVFS_FREQ_SWEEP_H
#define COHPROBE_DVFS_FREQ_SWEEP_H

#include "cohprobe.h"
#include "dvfs/freq_backend.h"
#include "dvfs/freq_table.h"
#include "dvfs/refused_write.h"

#include <stdint.h>

namespace cohprobe {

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
    // The full range of every device of every cluster, read at the run's start; null outside a run,
    // where each lock reads its cluster's devices itself.
    const cluster_limits *ends;
};

// Whether the sweep goes on: neither a stop nor a refused first lock has ended it. Outside a run
// (state null) only a stop ends it.
bool sweep_goes_on(const sweep_state *state);
// -1 when a lock could not be made or a write of it was refused. Inside a run, state counts the
// refusals instead of reporting them, and a refused first lock ends the sweep. Each lock is made on
// every device of the cluster: the first gets the frequency asked; each other its own lowest or
// highest where the frequency asked is the first's lowest or highest, else the frequency asked
// held within its own list's ends.
int32_t do_dvfs(const dvfs_backend &backend, int cluster_index, uint32_t first_freq, uint32_t second_freq,
                sweep_state *state = nullptr);
// Lowest, highest, highest, lowest: the largest step up and the largest step down, each lock
// held for its settle time. A cluster without a usable row is passed over.
void sweep_cluster(const dvfs_backend &backend, uint32_t cluster_index, const freq_table_t &freq_table,
                   const freq_count_t &freq_count, sweep_state *state);

} // namespace cohprobe

#endif

// The big cluster's hold: the platform's, shared by both frequency backends.
#include "dvfs/big_cluster_hold.h"

#include "cohprobe.h"
#include "dvfs/freq_backend.h"
#include "dvfs/freq_sweep.h"
#include "platform/cluster_index.h"

namespace cohprobe {

namespace {

// Set by the first hold and never cleared: the big cluster is held once per process, whichever
// frequency backend asked for it.
bool g_big_cluster_held = false;

} // namespace

bool is_big_cluster_held()
{
    return g_big_cluster_held;
}

int32_t hold_big_cluster(const freq_table_t &freq_table, const freq_count_t &freq_count, sweep_state *state)
{
    if (g_big_cluster_held) {
        return 0;
    }
    // Without a big cluster, or without its list, there is nothing to hold; the flag stays clear
    // so that a later call with a usable table still holds it.
    int32_t count = freq_count[kBig];
    if (g_cpu_topo_config.has_cluster[kBig] == 0 || count < 1 || count > COHPROBE_FREQ_SLOTS) {
        return 0;
    }
    uint32_t highest = freq_table[kBig][count - 1];
    // Always through cpufreq, also for the devfreq backend: the hold belongs to the platform. A
    // hold that was refused was not made, and a later call tries again.
    if (do_dvfs(cpufreq_backend, static_cast<int>(kBig), highest, highest, state) != 0) {
        return -1;
    }
    g_big_cluster_held = true;
    return 0;
}

} // namespace cohprobe

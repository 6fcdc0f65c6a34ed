// The topology record's lookups by selector, index and CPU, its clearing, and the selector names.
#include "platform/topology_record.h"

#include "cohprobe.h"
#include "cohprobe_log.h"
#include "platform/cluster_index.h"

#include <array>

namespace {

// Answers lookups over the CPU clusters held in g_cpu_topo_config, turning a selector, a slot
// index or a CPU number into one of the others. A selector for one cluster goes through a switch
// to its slot; the counting lookups go through kRangeOfSelector to a run of slots and skip the
// absent ones. The lookups by CPU first search for the slot holding that CPU and build on the slot
// found. Outputs are written only on success, so a caller's variable keeps its old value after -1.
constexpr char log_unit[] = "platform";

using cohprobe::index_range;
using cohprobe::kBig;
using cohprobe::kLittle;
using cohprobe::kMid;
using cohprobe::kRangeOfSelector;

constexpr uint32_t kClusterSlots = COHPROBE_CLUSTER_SLOTS;

// Read by slot number in get_cluster_by_index, so the order has to agree with kLittle, kMid and
// kBig as single_cluster_index uses them.
constexpr std::array<uint32_t, kClusterSlots> kSelectorOfIndex = {LITTLE_CLUSTER, MID_CLUSTER, BIG_CLUSTER};

// Indexed by selector value, MAX_CLUSTER included.
constexpr std::array<const char *, MAX_CLUSTER + 1> kClusterNames = {
    "LITTLE_CLUSTER", "MID_AND_BIG_CLUSTER", "BIG_CLUSTER", "ALL_CLUSTER", "MID_CLUSTER", "MAX_CLUSTER",
};

// Cluster index of a single-cluster selector; false for groups and anything else.
bool single_cluster_index(uint32_t cluster, uint32_t *index)
{
    switch (cluster) {
    case LITTLE_CLUSTER:
        *index = kLittle;
        return true;
    case MID_CLUSTER:
        *index = kMid;
        return true;
    case BIG_CLUSTER:
        *index = kBig;
        return true;
    default:
        return false;
    }
}

// Both ends of the range are included and must lie below the slot count, which is not checked
// here. Present slots of 4, 3 and 1 CPUs give 4 for the range of the last two, and 0 comes back
// when no slot of the range is present.
uint32_t present_core_num(index_range range)
{
    uint32_t sum = 0;
    for (uint32_t index = range.first; index <= range.last; ++index) {
        if (g_cpu_topo_config.has_cluster[index] != 0) {
            sum += g_cpu_topo_config.core_num[index];
        }
    }
    return sum;
}

} // namespace

namespace cohprobe {

int32_t get_index_by_cluster(uint32_t cluster, uint32_t &index)
{
    uint32_t found = 0;
    if (!single_cluster_index(cluster, &found)) {
        COHPROBE_REPORT("get_index_by_cluster", "invalid cluster %u\n", cluster);
        return -1;
    }
    // An absent cluster is an ordinary answer for a caller that probes, not an error.
    if (g_cpu_topo_config.has_cluster[found] == 0) {
        return -1;
    }
    index = found;
    return 0;
}

int32_t get_cluster_by_index(uint32_t index, uint32_t &cluster)
{
    if (index >= kClusterSlots) {
        COHPROBE_REPORT("get_cluster_by_index", "cluster not found\n");
        return -1;
    }
    if (g_cpu_topo_config.has_cluster[index] == 0) {
        return -1;
    }
    cluster = kSelectorOfIndex[index];
    return 0;
}

bool is_cluster_existed(uint32_t cluster)
{
    uint32_t index = 0;
    // The order of the two tests matters: index means something only once the selector was
    // recognised.
    return single_cluster_index(cluster, &index) && g_cpu_topo_config.has_cluster[index] != 0;
}

int32_t get_coredid_by_cluster(uint32_t cluster, uint32_t &coreid_start, uint32_t &core_num)
{
    // Also keeps the subscript into kRangeOfSelector below MAX_CLUSTER.
    if (cluster >= MAX_CLUSTER) {
        COHPROBE_REPORT("get_coredid_by_cluster", "invalid cluster %u\n", cluster);
        return -1;
    }
    index_range range = kRangeOfSelector[cluster];
    for (uint32_t index = range.first; index <= range.last; ++index) {
        if (g_cpu_topo_config.has_cluster[index] != 0) {
            // The start belongs to the first present slot but the count to the whole range:
            // clusters on CPUs 0-3 and 4-7 in one range give start 0 and count 8.
            coreid_start = g_cpu_topo_config.coreid_start[index];
            core_num = present_core_num(range);
            return 0;
        }
    }
    COHPROBE_REPORT("get_coredid_by_cluster", "cluster %d, no valid clusters exist\n", static_cast<int>(cluster));
    return -1;
}

int32_t get_corednum_by_cluster(uint32_t cluster, uint32_t &core_num)
{
    if (cluster >= MAX_CLUSTER) {
        COHPROBE_REPORT("get_corednum_by_cluster", "invalid cluster %u\n", cluster);
        return -1;
    }
    core_num = present_core_num(kRangeOfSelector[cluster]);
    return 0;
}

int32_t get_index_by_coreid(uint32_t coreid, uint32_t &index)
{
    for (uint32_t slot = 0; slot < kClusterSlots; ++slot) {
        if (g_cpu_topo_config.has_cluster[slot] == 0) {
            continue;
        }
        uint32_t start = g_cpu_topo_config.coreid_start[slot];
        // The end is exclusive: start 4 with core_num 3 holds CPUs 4, 5 and 6, but not 7.
        if (start <= coreid && coreid < start + g_cpu_topo_config.core_num[slot]) {
            index = slot;
            return 0;
        }
    }
    COHPROBE_REPORT("get_index_by_coreid", "index not found\n");
    return -1;
}

int32_t get_coreid_start_by_coreid(uint32_t coreid, uint32_t &coreid_start)
{
    uint32_t index = 0;
    if (get_index_by_coreid(coreid, index) != 0) {
        return -1;
    }
    coreid_start = g_cpu_topo_config.coreid_start[index];
    return 0;
}

int32_t get_cluster_by_coreid(uint32_t coreid, uint32_t &cluster)
{
    uint32_t index = 0;
    if (get_index_by_coreid(coreid, index) != 0) {
        return -1;
    }
    // The search returns present slots only, so the slot passes both checks of this second lookup.
    return get_cluster_by_index(index, cluster);
}

void clear_cluster(uint32_t index)
{
    if (index >= kClusterSlots) {
        return;
    }
    g_cpu_topo_config.has_cluster[index] = 0;
    g_cpu_topo_config.coreid_start[index] = 0;
    g_cpu_topo_config.core_num[index] = 0;
}

void clear_all_clusters()
{
    for (uint32_t index = 0; index < kClusterSlots; ++index) {
        clear_cluster(index);
    }
}

const char *get_cluster_name(uint32_t cluster)
{
    return cluster < kClusterNames.size() ? kClusterNames[cluster] : "NULL";
}

} // namespace cohprobe

// Internal steps of the topology code that other sources and the tests reach; hidden from hosts.
#ifndef COHPROBE_PLATFORM_PLATFORM_H
#define COHPROBE_PLATFORM_PLATFORM_H

#include "cohprobe.h"

#include <stdint.h>

#include <array>

namespace cohprobe {

// Cluster indices: the slot of a cluster in every per-cluster array, of the topology record and of
// the frequency table alike.
constexpr uint32_t kLittle = 0;
constexpr uint32_t kMid = 1;
constexpr uint32_t kBig = 2;
static_assert(kBig + 1 == COHPROBE_CLUSTER_SLOTS, "one slot per cluster index");

struct index_range {
    uint32_t first;
    uint32_t last;
};

// Cluster indices covered by each selector below MAX_CLUSTER, in selector order; a range is also
// the order in which a pass over the selector's clusters visits them.
constexpr std::array<index_range, MAX_CLUSTER> kRangeOfSelector = {{
    {kLittle, kLittle}, // LITTLE_CLUSTER
    {kMid, kBig},       // MID_AND_BIG_CLUSTER
    {kBig, kBig},       // BIG_CLUSTER
    {kLittle, kBig},    // ALL_CLUSTER
    {kMid, kMid},       // MID_CLUSTER
}};
static_assert(LITTLE_CLUSTER == 0 && MID_AND_BIG_CLUSTER == 1 && BIG_CLUSTER == 2 && ALL_CLUSTER == 3 &&
                  MID_CLUSTER == 4 && MAX_CLUSTER == 5,
              "the selector tables are indexed by selector value");

// Cluster index (0-2) of the first present cluster whose CPU range holds coreid; -1 and a report
// when none does. index must not be null.
int32_t get_index_by_coreid(uint32_t coreid, uint32_t *index);

// The clusters that the CPUs' cluster_id attributes name, in the order their first CPUs were met.
struct cluster_groups {
    uint32_t count;
    std::array<int32_t, COHPROBE_CLUSTER_SLOTS> id;
    std::array<uint32_t, COHPROBE_CLUSTER_SLOTS> coreid_start;
    std::array<uint32_t, COHPROBE_CLUSTER_SLOTS> core_num;
};

// Adds cpu to the group of its cluster_id; a new group takes its first CPU and count from the
// first range of cpu's cluster_cpus_list. 0 when added, 1 when cpu carries no cluster (no such
// attributes, or cluster_id -1), -1 with a report when they cannot be read or parsed or the id
// would make a fourth group.
int32_t phase_cluster_id(int32_t cpu, cluster_groups *groups);

// The CPU at which this process's last topology scan failed; -1 when the last scan succeeded or
// none has failed.
int32_t discovery_failed_cpu();

// True when the CPU's online node reads 0; false when it reads otherwise or cannot be read.
bool cpu_reads_offline(int32_t cpu);

// Moves a lone mid cluster to the big slot and derives the CCI pairs from the clusters present.
// With no cluster at all the pair part is left as it was.
void update_cci_pair();

} // namespace cohprobe

#endif

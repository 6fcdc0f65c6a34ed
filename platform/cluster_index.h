// The cluster indices and the clusters each selector covers: the facts every room that walks the
// topology record or a per-cluster array shares; hidden from hosts.
#ifndef COHPROBE_PLATFORM_CLUSTER_INDEX_H
#define COHPROBE_PLATFORM_CLUSTER_INDEX_H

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

} // namespace cohprobe

#endif

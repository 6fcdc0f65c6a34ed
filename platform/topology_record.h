// The topology record's lookups and clearing, for the library's own callers: outputs by reference,
// the exported functions of platform.cpp being the skin that checks a host's pointers.
#ifndef COHPROBE_PLATFORM_TOPOLOGY_RECORD_H
#define COHPROBE_PLATFORM_TOPOLOGY_RECORD_H

#include <stdint.h>

namespace cohprobe {

// Cluster index (0-2) of a present single-cluster selector; -1 for an absent cluster, and -1 with
// a report for any other selector.
int32_t get_index_by_cluster(uint32_t cluster, uint32_t &index);

// Selector of a present cluster index; -1 for an absent cluster, and -1 with a report for an
// index outside the slots.
int32_t get_cluster_by_index(uint32_t index, uint32_t &cluster);

// True only for a single-cluster selector whose cluster is present; never reports.
bool is_cluster_existed(uint32_t cluster);

// First CPU of the selector's first present cluster and the summed count of its present clusters;
// -1 with a report for a selector from MAX_CLUSTER on or one with no cluster present.
int32_t get_coredid_by_cluster(uint32_t cluster, uint32_t &coreid_start, uint32_t &core_num);

// Summed CPU count of the selector's present clusters, 0 when none is; -1 with a report for a
// selector from MAX_CLUSTER on.
int32_t get_corednum_by_cluster(uint32_t cluster, uint32_t &core_num);

// Cluster index (0-2) of the first present cluster whose CPU range holds coreid; -1 and a report
// when none does.
int32_t get_index_by_coreid(uint32_t coreid, uint32_t &index);

// First CPU, or selector, of the present cluster holding coreid; -1 and a report when none does.
int32_t get_coreid_start_by_coreid(uint32_t coreid, uint32_t &coreid_start);
int32_t get_cluster_by_coreid(uint32_t coreid, uint32_t &cluster);

// Clears the cluster fields of one index (0-2; any other changes nothing), or of all; the pairs
// stay.
void clear_cluster(uint32_t index);
void clear_all_clusters();

// Name of a selector, "NULL" above MAX_CLUSTER; never null.
const char *get_cluster_name(uint32_t cluster);

} // namespace cohprobe

#endif

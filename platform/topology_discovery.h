// The topology's discovery from the kernel's CPU topology in sysfs, for the library's own callers
// and the tests: outputs by reference, the exported functions of platform.cpp being the skin that
// checks a host's pointers.
#ifndef COHPROBE_PLATFORM_TOPOLOGY_DISCOVERY_H
#define COHPROBE_PLATFORM_TOPOLOGY_DISCOVERY_H

#include "cohprobe.h"

#include <stdint.h>

#include <array>

namespace cohprobe {

// Fills the record from sysfs once per process (or leaves it to the devfreq platform's hook when
// g_kel_flag is 1); 0 on success or when done before, -1 with a report when the scan failed, after
// which the next call scans again.
int32_t update_topo_config();

// Records the cluster of one CPU from its package id and sibling list; 0 when recorded now or
// before, -1 with a report when they cannot be read or parsed or the id is no cluster index.
int32_t phase_topology(int32_t cpu);

// Package id of a CPU; -1 with a report when it cannot be read or parsed, cluster_id untouched.
int32_t get_cluster_id(int32_t cpu, int32_t &cluster_id);

// First CPU and count of the first range of a CPU's sibling list; -1 with a report when it cannot
// be read or parsed, the outputs untouched.
int32_t get_core_info(int32_t cpu, int32_t &core_start, int32_t &core_num);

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
int32_t phase_cluster_id(int32_t cpu, cluster_groups &groups);

// The CPU at which this process's last topology scan failed; -1 when the last scan succeeded or
// none has failed.
int32_t discovery_failed_cpu();

// True when the CPU's online node reads 0; false when it reads otherwise or cannot be read.
bool cpu_reads_offline(int32_t cpu);

// Moves a lone mid cluster to the big slot and derives the CCI pairs from the clusters present.
// With no cluster at all the pair part is left as it was.
void update_cci_pair();

// Reports the cluster part and the valid pairs of the record (at most three), a line each.
void print_topo_and_cci_info();

} // namespace cohprobe

#endif

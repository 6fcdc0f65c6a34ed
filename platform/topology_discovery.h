// The topology's discovery from the kernel's CPU topology in sysfs, for the library's own callers
// and the tests: the scan over the CPUs and the rules that group them into clusters. Outputs by
// reference, the exported functions of platform.cpp being the skin that checks a host's pointers.
#ifndef COHPROBE_PLATFORM_TOPOLOGY_DISCOVERY_H
#define COHPROBE_PLATFORM_TOPOLOGY_DISCOVERY_H

#include "cohprobe.h"
#include "platform/topology_nodes.h"

#include <stdint.h>

namespace cohprobe {

// What a discovery did: its result as update_topo_config gives it and, when it failed at a CPU,
// that CPU and why.
struct discovery_result {
    int32_t status;
    // The CPU at which the scan failed; -1 when it did not fail at a CPU.
    int32_t failed_cpu;
    // The failed CPU's online node reads 0: the kernel has taken its topology nodes away.
    bool cpu_offline;
    // The node of failed_cpu that could not be used (or the directory the scan could not name).
    topology_node failed_node;
};

// Fills the record from sysfs once per process (or leaves it to the devfreq platform's hook when
// g_kel_flag is 1); status 0 on success or when done before, -1 with a report when the scan failed,
// after which the next call scans again.
discovery_result discover_topology();

// discover_topology's status alone.
int32_t update_topo_config();

// Records the cluster of one CPU from its package id and sibling list; 0 when recorded now or
// before, -1 with a report when they cannot be read or parsed, the list does not hold the CPU, or
// the id is no cluster index; the node that failed goes to failed_node.
int32_t record_package_cluster(int32_t cpu, topology_node &failed_node);

// The rule that gave the record its clusters in this process's discovery.
enum class cluster_rule : uint8_t {
    // No discovery has succeeded: the record holds its built-in value, or what a host wrote.
    built_in,
    // One cluster per physical_package_id, the package id being the slot.
    package_id,
    // One cluster per cluster_id (the device tree's cpu-map), by first CPU.
    cluster_id,
    // One cluster per cpufreq policy (a frequency domain), by first CPU.
    cpufreq_policy,
};

cluster_rule discovered_cluster_rule();

} // namespace cohprobe

#endif

// The readers of a CPU's topology nodes in sysfs, for discovery and the exported readers: each
// formats its node's path, reads it and parses it, reporting what it cannot, outputs by reference.
#ifndef COHPROBE_PLATFORM_TOPOLOGY_NODES_H
#define COHPROBE_PLATFORM_TOPOLOGY_NODES_H

#include "base/path_size.h"

#include <sched.h>
#include <stdint.h>

namespace cohprobe {

// The topology node a reader (or the scan) could not use, for the caller's own account of it.
enum class topology_node : uint8_t {
    none,
    cpu_directory,
    physical_package_id,
    core_siblings_list,
    cluster_id,
    cluster_cpus_list,
    related_cpus,
};

// CPU numbers a process can be pinned to lie below this: the affinity mask's size.
constexpr int32_t kCpuNumberBound = CPU_SETSIZE;

// Package id of a CPU; -1 with a report when it cannot be read or parsed, cluster_id untouched.
int32_t get_cluster_id(int32_t cpu, int32_t &cluster_id);

// First CPU and count of the first range of a CPU's sibling list; -1 with a report when it cannot
// be read or parsed, the outputs untouched.
int32_t get_core_info(int32_t cpu, int32_t &core_start, int32_t &core_num);

// The paths of a CPU's cluster_id and cluster_cpus_list, formatted together.
struct cluster_node_paths {
    char id[kKeptPathSize];
    char cpus[kKeptPathSize];
};

enum class cluster_nodes : uint8_t {
    present,
    // Neither node is there.
    absent,
    // One of the two is there.
    partial,
    failed,
};

// Formats both paths of cpu and tells which of the two nodes exist; failed (with a report under
// tag) when a path cannot be formatted.
cluster_nodes find_cluster_nodes(const char *tag, int32_t cpu, cluster_node_paths &paths);

// The decimal number a node holds; -1 with a report under tag when it cannot be read or parsed,
// number untouched.
int32_t read_number_node(const char *tag, const char *path, int32_t &number);

// The first range of a CPU list in either of the kernel's forms: ranges ("0-3,8-11") or CPUs one by
// one ("0 1 2 3 ", as cpufreq prints a policy's CPUs), in which a run of consecutive numbers is
// one range. Numbers that do not fit are held at the int32_t bounds. false when the text starts
// (after blanks) with no number.
bool first_cpu_run(const char *text, int32_t &core_start, int32_t &core_num);

// 0 when the first range of cpu's list at path (core_start, core_num) holds cpu itself and only CPU
// numbers from 0 to below kCpuNumberBound; -1 with a report under tag naming the node otherwise.
int32_t check_list_holds_cpu(const char *tag, const char *path, int32_t cpu, int32_t core_start, int32_t core_num);

// First CPU and count of the first range of cpu's CPU list in the node at path; -1 with a report
// under tag when it cannot be read or parsed or fails check_list_holds_cpu, the outputs untouched.
int32_t read_cpu_list_node(const char *tag, const char *path, int32_t cpu, int32_t &core_start, int32_t &core_num);

// The cluster id in the node at path: -1 (no cluster described) or a number up to INT32_MAX; -1
// with a report under tag when it cannot be read or parsed or lies outside, id untouched.
int32_t read_cluster_id_node(const char *tag, const char *path, int32_t &id);

// The first CPU and count of the policy that cpufreq gives cpu, from its related_cpus: the kernel
// lists a policy's CPUs one by one ("4 5 6 "), so the first range is the first run of consecutive
// numbers. absent when cpu has no policy; failed, with a report under tag, when the node cannot be
// read or parsed or fails check_list_holds_cpu. path gets the node's path either way.
enum class policy_nodes : uint8_t {
    present,
    absent,
    failed,
};
policy_nodes read_policy_cpus(const char *tag, int32_t cpu, char (&path)[kKeptPathSize], int32_t &core_start,
                              int32_t &core_num);

// True when the CPU's online node reads 0; false when it reads otherwise or is not there (the boot
// CPU often has none), with the node read's report when it cannot be read.
bool cpu_reads_offline(int32_t cpu);

} // namespace cohprobe

#endif

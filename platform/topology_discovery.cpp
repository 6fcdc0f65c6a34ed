// The topology's discovery from the kernel's CPU topology in sysfs: the scan over the CPUs and the
// two rules that group them into clusters (by package id, and by cluster id where the packages
// give one group); the pairs and the print follow in cci_pairs.cpp.
#include "platform/topology_discovery.h"

#include "cohprobe.h"
#include "cohprobe_log.h"
#include "platform/cci_pairs.h"
#include "platform/topology_nodes.h"
#include "platform/topology_record.h"
#include "securec.h"

#include <unistd.h>

#include <climits>

namespace {

constexpr char log_unit[] = "platform";

using cohprobe::kKeptPathSize;
using cohprobe::topology_node;

constexpr uint32_t kClusterSlots = COHPROBE_CLUSTER_SLOTS;

// The devfreq platform's value of g_kel_flag: its hook stands in for the scan.
constexpr int32_t kKelTopology = 1;

// Set by the first successful discovery and never cleared: sysfs is scanned once per process.
bool topo_updated = false;

uint32_t present_cluster_count()
{
    uint32_t count = 0;
    for (uint32_t index = 0; index < kClusterSlots; ++index) {
        count += g_cpu_topo_config.has_cluster[index] != 0 ? 1 : 0;
    }
    return count;
}

cohprobe::discovery_result succeeded()
{
    return {0, -1, false, topology_node::none};
}

cohprobe::discovery_result failed_at(int32_t cpu, topology_node node)
{
    return {-1, cpu, false, node};
}

// Since Linux 6.0 a device tree's cpu-map clusters are reported in cluster_id, and
// physical_package_id names the socket: a phone's CPUs then all share one package. Where the
// packages already split the CPUs, they are the clusters, as on older kernels. cpu_count CPUs
// were scanned.
cohprobe::discovery_result group_by_cluster_ids(int32_t cpu_count)
{
    static constexpr char tag[] = "update_topo_config";
    cohprobe::cluster_groups groups = {};
    cohprobe::grouping carried = cohprobe::grouping::grouped;
    for (int32_t cpu = 0; cpu < cpu_count && carried == cohprobe::grouping::grouped; ++cpu) {
        topology_node failed_node = topology_node::none;
        carried = cohprobe::group_by_cluster_id(cpu, groups, failed_node);
        if (carried == cohprobe::grouping::failed) {
            // The step's name in this line is the one it has always carried: harnesses match on it.
            COHPROBE_REPORT(tag, "[%s]Failed to phase_cluster_id, cpuid:%d\n", tag, cpu);
            return failed_at(cpu, failed_node);
        }
    }
    // One group is the one cluster the package gave already.
    if (carried == cohprobe::grouping::grouped && groups.count > 1) {
        cohprobe::clear_all_clusters();
        for (uint32_t index = 0; index < groups.count; ++index) {
            g_cpu_topo_config.has_cluster[index] = 1;
            g_cpu_topo_config.coreid_start[index] = groups.coreid_start[index];
            g_cpu_topo_config.core_num[index] = groups.core_num[index];
        }
    }
    return succeeded();
}

cohprobe::discovery_result scan_topology()
{
    static constexpr char tag[] = "update_topo_config";
    if (g_kel_flag == kKelTopology) {
        (void)kel_update_topo_config();
        return succeeded();
    }
    if (topo_updated) {
        return succeeded();
    }
    cohprobe::clear_all_clusters();
    int32_t cpu = 0;
    char path[kKeptPathSize] = {};
    // CPUs are numbered from 0 without gaps while they are present; the first missing directory
    // ends the scan.
    for (; cpu < INT32_MAX; ++cpu) {
        int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1, "/sys/devices/system/cpu/cpu%d", cpu);
        if (ret < 0) {
            COHPROBE_REPORT(tag, "[%d]snprintf err = %d\n", __LINE__, ret);
            return failed_at(cpu, topology_node::cpu_directory);
        }
        if (access(path, F_OK) != 0) {
            break;
        }
        topology_node failed_node = topology_node::none;
        if (cohprobe::record_package_cluster(cpu, failed_node) != 0) {
            COHPROBE_REPORT(tag, "[%s]Failed to phase_topology, cpuid:%d\n", tag, cpu);
            return failed_at(cpu, failed_node);
        }
    }
    // Without even cpu0 there is nothing to pair; the pairs of the record stay as they were.
    if (cpu == 0) {
        COHPROBE_REPORT(tag, "[%s]no cpu found, missing:%s\n", tag, path);
        return failed_at(cpu, topology_node::cpu_directory);
    }
    if (present_cluster_count() == 1) {
        cohprobe::discovery_result grouped = group_by_cluster_ids(cpu);
        if (grouped.status != 0) {
            return grouped;
        }
    }
    cohprobe::update_cci_pair();
    cohprobe::print_topo_and_cci_info();
    topo_updated = true;
    return succeeded();
}

} // namespace

namespace cohprobe {

int32_t record_package_cluster(int32_t cpu, topology_node &failed_node)
{
    // The exported step's name: these lines have always carried it, and harnesses match on it.
    static constexpr char tag[] = "phase_topology";
    int32_t cluster_id = 0;
    int32_t core_start = 0;
    int32_t core_num = 0;
    if (get_cluster_id(cpu, cluster_id) != 0) {
        COHPROBE_REPORT(tag, "[%s]Failed to get_cluster_id, cpuid:%d\n", tag, cpu);
        failed_node = topology_node::physical_package_id;
        return -1;
    }
    // Every CPU of a cluster lists the same siblings, so the first one met speaks for all.
    if (cluster_id >= 0 && static_cast<uint32_t>(cluster_id) < kClusterSlots &&
        g_cpu_topo_config.has_cluster[cluster_id] == 1) {
        return 0;
    }
    if (get_core_info(cpu, core_start, core_num) != 0) {
        COHPROBE_REPORT(tag, "[%s]Failed to get_core_info, cpuid:%d\n", tag, cpu);
        failed_node = topology_node::core_siblings_list;
        return -1;
    }
    adjust_cluster_topo(&cluster_id, &core_start, &core_num, cpu);
    // The package id is the slot number; a package the record has no slot for cannot be tested
    // and would otherwise be written past the three slots, so discovery fails on it.
    if (cluster_id < 0 || static_cast<uint32_t>(cluster_id) >= kClusterSlots) {
        COHPROBE_REPORT(tag, "[%s]invalid cluster id %d, cpuid:%d\n", tag, cluster_id, cpu);
        failed_node = topology_node::physical_package_id;
        return -1;
    }
    g_cpu_topo_config.has_cluster[cluster_id] = 1;
    g_cpu_topo_config.coreid_start[cluster_id] = static_cast<uint32_t>(core_start);
    g_cpu_topo_config.core_num[cluster_id] = static_cast<uint32_t>(core_num);
    return 0;
}

grouping group_by_cluster_id(int32_t cpu, cluster_groups &groups, topology_node &failed_node)
{
    // The tag is the name these lines have always carried: harnesses match on it.
    static constexpr char tag[] = "phase_cluster_id";
    cluster_node_paths paths = {};
    switch (find_cluster_nodes(tag, cpu, paths)) {
    case cluster_nodes::failed:
        failed_node = topology_node::cluster_id;
        return grouping::failed;
    case cluster_nodes::absent:
        return grouping::no_cluster;
    case cluster_nodes::present:
        break;
    }
    int32_t id = 0;
    if (read_number_node(tag, paths.id, id) != 0) {
        failed_node = topology_node::cluster_id;
        return grouping::failed;
    }
    // The kernel's -1: firmware described no cluster for this CPU.
    if (id < 0) {
        return grouping::no_cluster;
    }
    // The ids are only names (on ACPI systems they are table offsets); the CPUs of one id form
    // one cluster, whose first CPU met speaks for all of them.
    for (uint32_t group = 0; group < groups.count; ++group) {
        if (groups.id[group] == id) {
            return grouping::grouped;
        }
    }
    if (groups.count == kClusterSlots) {
        COHPROBE_REPORT(tag, "[%s]invalid cluster id %d, more than %u clusters, cpuid:%d\n", tag, id, kClusterSlots,
                        cpu);
        failed_node = topology_node::cluster_id;
        return grouping::failed;
    }
    int32_t core_start = 0;
    int32_t core_num = 0;
    if (read_cpu_list_node(tag, paths.cpus, core_start, core_num) != 0) {
        failed_node = topology_node::cluster_cpus_list;
        return grouping::failed;
    }
    groups.id[groups.count] = id;
    groups.coreid_start[groups.count] = static_cast<uint32_t>(core_start);
    groups.core_num[groups.count] = static_cast<uint32_t>(core_num);
    ++groups.count;
    return grouping::grouped;
}

discovery_result discover_topology()
{
    discovery_result result = scan_topology();
    // The kernel takes an offline CPU's topology nodes away: that, not a broken tree, is the usual
    // cause of a failed scan, and only the CPU's online node tells them apart.
    if (result.status != 0 && result.failed_cpu >= 0) {
        result.cpu_offline = cpu_reads_offline(result.failed_cpu);
    }
    return result;
}

int32_t update_topo_config()
{
    return scan_topology().status;
}

} // namespace cohprobe

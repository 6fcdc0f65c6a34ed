// The topology's discovery from the kernel's CPU topology in sysfs: the scan over the CPUs, each
// CPU's package and cluster, and the CCI pairs derived from the clusters found.
#include "platform/topology_discovery.h"

#include "cohprobe.h"
#include "cohprobe_log.h"
#include "platform/platform.h"
#include "platform/topology_record.h"
#include "securec.h"

#include <unistd.h>

#include <climits>

namespace {

constexpr char log_unit[] = "platform";

using cohprobe::kBig;
using cohprobe::kLittle;
using cohprobe::kMid;

constexpr uint32_t kClusterSlots = COHPROBE_CLUSTER_SLOTS;
constexpr uint32_t kPairSlots = COHPROBE_PAIR_SLOTS;

// Every sysfs path and every value read fits these with room to spare; one byte of each stays
// for the terminator.
constexpr size_t kPathBytes = 128;
constexpr size_t kValueBytes = 128;

// Set by the first successful discovery and never cleared: sysfs is scanned once per process.
bool topo_updated = false;
// CPU at which the last scan of this process failed; -1 before any scan and after a success.
int32_t failed_cpu = -1;

bool any_cluster_present()
{
    for (uint32_t index = 0; index < kClusterSlots; ++index) {
        if (g_cpu_topo_config.has_cluster[index] != 0) {
            return true;
        }
    }
    return false;
}

uint32_t present_cluster_count()
{
    uint32_t count = 0;
    for (uint32_t index = 0; index < kClusterSlots; ++index) {
        count += g_cpu_topo_config.has_cluster[index] != 0 ? 1 : 0;
    }
    return count;
}

void set_pair(uint32_t slot, uint32_t x, uint32_t y)
{
    g_cpu_topo_config.cci_pair_x[slot] = x;
    g_cpu_topo_config.cci_pair_y[slot] = y;
}

// The kernel prints CPU lists as ranges ("0-3") or single CPUs ("7", "0,2"); a cluster is one
// contiguous range, so only the first entry counts. Returns the result of the last parse tried:
// 2 for a range, 1 for a single CPU, anything else when neither form parsed.
int first_cpu_range(const char *value, int32_t *core_start, int32_t *core_num)
{
    int32_t first = 0;
    int32_t last = 0;
    if (sscanf_s(value, "%d-%d", &first, &last) == 2) {
        *core_start = first;
        *core_num = static_cast<int32_t>(static_cast<int64_t>(last) - first + 1);
        return 2;
    }
    int ret = sscanf_s(value, "%d", &first);
    if (ret == 1) {
        *core_start = first;
        *core_num = 1;
    }
    return ret;
}

// One decimal number from a topology node; -1 after its report under the caller's tag.
int32_t read_number_node(const char *tag, const char *path, int32_t &number)
{
    char value[kValueBytes] = {};
    if (read_node(path, value, sizeof(value) - 1) <= 0) {
        COHPROBE_REPORT(tag, "[%s]Failed to read_file:%s\n", tag, path);
        return -1;
    }
    int ret = sscanf_s(value, "%d", &number);
    if (ret != 1) {
        COHPROBE_REPORT(tag, "[%s]sscanf_s err, ret = %d\n", tag, ret);
        return -1;
    }
    return 0;
}

} // namespace

namespace cohprobe {

int32_t get_cluster_id(int32_t cpu, int32_t &cluster_id)
{
    static constexpr char tag[] = "get_cluster_id";
    char path[kPathBytes] = {};
    int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1,
                         "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
    if (ret < 0) {
        COHPROBE_REPORT(tag, "[%s]snprintf err = %d\n", tag, ret);
        return -1;
    }
    int32_t id = 0;
    if (read_number_node(tag, path, id) != 0) {
        return -1;
    }
    cluster_id = id;
    return 0;
}

int32_t get_core_info(int32_t cpu, int32_t &core_start, int32_t &core_num)
{
    static constexpr char tag[] = "get_core_info";
    char path[kPathBytes] = {};
    int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1,
                         "/sys/devices/system/cpu/cpu%d/topology/core_siblings_list", cpu);
    if (ret < 0) {
        COHPROBE_REPORT(tag, "[%d]snprintf err = %d\n", __LINE__, ret);
        return -1;
    }
    char value[kValueBytes] = {};
    if (read_node(path, value, sizeof(value) - 1) <= 0) {
        COHPROBE_REPORT(tag, "[%s]Failed to read_file:%s\n", tag, path);
        return -1;
    }
    ret = first_cpu_range(value, &core_start, &core_num);
    if (ret == 1 || ret == 2) {
        return 0;
    }
    COHPROBE_REPORT(tag, "[%d]sscanf_s err, ret = %d\n", __LINE__, ret);
    return -1;
}

int32_t phase_topology(int32_t cpu)
{
    static constexpr char tag[] = "phase_topology";
    int32_t cluster_id = 0;
    int32_t core_start = 0;
    int32_t core_num = 0;
    if (get_cluster_id(cpu, cluster_id) != 0) {
        COHPROBE_REPORT(tag, "[%s]Failed to get_cluster_id, cpuid:%d\n", tag, cpu);
        return -1;
    }
    // Every CPU of a cluster lists the same siblings, so the first one met speaks for all.
    if (cluster_id >= 0 && static_cast<uint32_t>(cluster_id) < kClusterSlots &&
        g_cpu_topo_config.has_cluster[cluster_id] == 1) {
        return 0;
    }
    if (get_core_info(cpu, core_start, core_num) != 0) {
        COHPROBE_REPORT(tag, "[%s]Failed to get_core_info, cpuid:%d\n", tag, cpu);
        return -1;
    }
    adjust_cluster_topo(&cluster_id, &core_start, &core_num, cpu);
    // The package id is the slot number; a package the record has no slot for cannot be tested
    // and would otherwise be written past the three slots, so discovery fails on it.
    if (cluster_id < 0 || static_cast<uint32_t>(cluster_id) >= kClusterSlots) {
        COHPROBE_REPORT(tag, "[%s]invalid cluster id %d, cpuid:%d\n", tag, cluster_id, cpu);
        return -1;
    }
    g_cpu_topo_config.has_cluster[cluster_id] = 1;
    g_cpu_topo_config.coreid_start[cluster_id] = static_cast<uint32_t>(core_start);
    g_cpu_topo_config.core_num[cluster_id] = static_cast<uint32_t>(core_num);
    return 0;
}

int32_t phase_cluster_id(int32_t cpu, cluster_groups &groups)
{
    static constexpr char tag[] = "phase_cluster_id";
    char id_path[kPathBytes] = {};
    char list_path[kPathBytes] = {};
    int ret = snprintf_s(id_path, sizeof(id_path), sizeof(id_path) - 1,
                         "/sys/devices/system/cpu/cpu%d/topology/cluster_id", cpu);
    int list_ret = snprintf_s(list_path, sizeof(list_path), sizeof(list_path) - 1,
                              "/sys/devices/system/cpu/cpu%d/topology/cluster_cpus_list", cpu);
    if (ret < 0 || list_ret < 0) {
        COHPROBE_REPORT(tag, "[%s]snprintf err = %d\n", tag, ret < 0 ? ret : list_ret);
        return -1;
    }
    // Kernels before 5.16 have neither attribute: the package id is all they say of a cluster.
    if (access(id_path, F_OK) != 0 || access(list_path, F_OK) != 0) {
        return 1;
    }
    int32_t id = 0;
    if (read_number_node(tag, id_path, id) != 0) {
        return -1;
    }
    // The kernel's -1: firmware described no cluster for this CPU.
    if (id < 0) {
        return 1;
    }
    // The ids are only names (on ACPI systems they are table offsets); the CPUs of one id form
    // one cluster, whose first CPU met speaks for all of them.
    for (uint32_t group = 0; group < groups.count; ++group) {
        if (groups.id[group] == id) {
            return 0;
        }
    }
    if (groups.count == kClusterSlots) {
        COHPROBE_REPORT(tag, "[%s]invalid cluster id %d, more than %u clusters, cpuid:%d\n", tag, id, kClusterSlots,
                        cpu);
        return -1;
    }
    char list[kValueBytes] = {};
    if (read_node(list_path, list, sizeof(list) - 1) <= 0) {
        COHPROBE_REPORT(tag, "[%s]Failed to read_file:%s\n", tag, list_path);
        return -1;
    }
    int32_t core_start = 0;
    int32_t core_num = 0;
    ret = first_cpu_range(list, &core_start, &core_num);
    if (ret != 1 && ret != 2) {
        COHPROBE_REPORT(tag, "[%s]sscanf_s err, ret = %d\n", tag, ret);
        return -1;
    }
    groups.id[groups.count] = id;
    groups.coreid_start[groups.count] = static_cast<uint32_t>(core_start);
    groups.core_num[groups.count] = static_cast<uint32_t>(core_num);
    ++groups.count;
    return 0;
}

int32_t discovery_failed_cpu()
{
    return failed_cpu;
}

bool cpu_reads_offline(int32_t cpu)
{
    char path[kPathBytes] = {};
    if (snprintf_s(path, sizeof(path), sizeof(path) - 1, "/sys/devices/system/cpu/cpu%d/online", cpu) < 0) {
        return false;
    }
    // The boot CPU often cannot be taken offline and then has no online node at all.
    if (access(path, F_OK) != 0) {
        return false;
    }
    char value[kValueBytes] = {};
    int32_t state = 1;
    return read_node(path, value, sizeof(value) - 1) > 0 && sscanf_s(value, "%d", &state) == 1 && state == 0;
}

void update_cci_pair()
{
    cpu_topo_config &topo = g_cpu_topo_config;
    // A two-cluster CPU is always little plus big, so a lone second cluster takes the big slot.
    if (topo.has_cluster[kMid] != 0 && topo.has_cluster[kBig] == 0) {
        topo.has_cluster[kBig] = 1;
        topo.coreid_start[kBig] = topo.coreid_start[kMid];
        topo.core_num[kBig] = topo.core_num[kMid];
        clear_cluster(kMid);
    }
    // With no cluster there is no pair worth testing; the pairs already held are kept.
    if (!any_cluster_present()) {
        return;
    }
    bool little = topo.has_cluster[kLittle] != 0;
    bool mid = topo.has_cluster[kMid] != 0;
    bool big = topo.has_cluster[kBig] != 0;
    uint32_t start_little = topo.coreid_start[kLittle];
    uint32_t start_mid = topo.coreid_start[kMid];
    uint32_t start_big = topo.coreid_start[kBig];
    topo.cci_pair_num = 0;
    if (little && !mid && !big) {
        // Only one cluster: test between its first and its last CPU.
        set_pair(0, start_little, start_little + topo.core_num[kLittle] - 1);
        topo.cci_pair_num = 1;
    } else if (!mid && big) {
        // An absent little cluster has coreid_start 0 here, so the pair starts at CPU 0.
        set_pair(0, start_little, start_big);
        topo.cci_pair_num = 1;
    } else if (!little && mid && big) {
        set_pair(0, start_mid, start_big);
        topo.cci_pair_num = 1;
    } else if (little && mid && big) {
        set_pair(0, start_little, start_mid);
        set_pair(1, start_mid, start_big);
        set_pair(2, start_big, start_little);
        topo.cci_pair_num = 3;
    }
}

void print_topo_and_cci_info()
{
    static constexpr char tag[] = "print_topo_and_cci_info";
    const cpu_topo_config &topo = g_cpu_topo_config;
    for (uint32_t index = 0; index < kClusterSlots; ++index) {
        COHPROBE_REPORT(tag, "g_cpu_topo_config, index:%d, has_cluster:%d, coreid_start:%d, core_num:%d\n",
                        static_cast<int>(index), static_cast<int>(topo.has_cluster[index]),
                        static_cast<int>(topo.coreid_start[index]), static_cast<int>(topo.core_num[index]));
    }
    // A host may have written any count; the arrays hold three pairs.
    uint32_t pair_num = topo.cci_pair_num < kPairSlots ? topo.cci_pair_num : kPairSlots;
    for (uint32_t slot = 0; slot < pair_num; ++slot) {
        COHPROBE_REPORT(tag, "g_cpu_topo_config, index:%d, cci_pair_x:%d, cci_pair_y:%d\n", static_cast<int>(slot),
                        static_cast<int>(topo.cci_pair_x[slot]), static_cast<int>(topo.cci_pair_y[slot]));
    }
}

int32_t update_topo_config()
{
    static constexpr char tag[] = "update_topo_config";
    if (g_kel_flag == 1) {
        (void)kel_update_topo_config();
        return 0;
    }
    if (topo_updated) {
        return 0;
    }
    clear_all_clusters();
    int32_t cpu = 0;
    char path[kPathBytes] = {};
    // CPUs are numbered from 0 without gaps while they are present; the first missing directory
    // ends the scan.
    for (; cpu < INT32_MAX; ++cpu) {
        failed_cpu = cpu;
        int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1, "/sys/devices/system/cpu/cpu%d", cpu);
        if (ret < 0) {
            COHPROBE_REPORT(tag, "[%d]snprintf err = %d\n", __LINE__, ret);
            return -1;
        }
        if (access(path, F_OK) != 0) {
            break;
        }
        if (phase_topology(cpu) != 0) {
            COHPROBE_REPORT(tag, "[%s]Failed to phase_topology, cpuid:%d\n", tag, cpu);
            return -1;
        }
    }
    // Without even cpu0 there is nothing to pair; the pairs of the record stay as they were.
    if (cpu == 0) {
        COHPROBE_REPORT(tag, "[%s]no cpu found, missing:%s\n", tag, path);
        return -1;
    }
    // Since Linux 6.0 a device tree's cpu-map clusters are reported in cluster_id, and
    // physical_package_id names the socket: a phone's CPUs then all share one package. Where the
    // packages already split the CPUs, they are the clusters, as on older kernels.
    if (present_cluster_count() == 1) {
        cluster_groups groups = {};
        int32_t carried = 0;
        for (int32_t cluster_cpu = 0; cluster_cpu < cpu && carried == 0; ++cluster_cpu) {
            failed_cpu = cluster_cpu;
            carried = phase_cluster_id(cluster_cpu, groups);
            if (carried < 0) {
                COHPROBE_REPORT(tag, "[%s]Failed to phase_cluster_id, cpuid:%d\n", tag, cluster_cpu);
                return -1;
            }
        }
        // One group is the one cluster the package gave already.
        if (carried == 0 && groups.count > 1) {
            clear_all_clusters();
            for (uint32_t index = 0; index < groups.count; ++index) {
                g_cpu_topo_config.has_cluster[index] = 1;
                g_cpu_topo_config.coreid_start[index] = groups.coreid_start[index];
                g_cpu_topo_config.core_num[index] = groups.core_num[index];
            }
        }
    }
    failed_cpu = -1;
    update_cci_pair();
    print_topo_and_cci_info();
    topo_updated = true;
    return 0;
}

} // namespace cohprobe

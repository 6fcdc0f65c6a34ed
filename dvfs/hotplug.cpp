// Hotplug: the online node of each core of a cluster.
#include "dvfs/hotplug.h"

#include "base/node.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/freq_table.h"
#include "dvfs/refused_write.h"
#include "securec.h"

#include <cstring>

namespace {

constexpr char log_unit[] = "cpu_dvfs";
constexpr size_t kPowerTextSize = 32;

// Sums the cores of all cluster slots. The caller uses the sum as an exclusive bound for core ids,
// which fits cores numbered from 0 without gaps.
uint32_t total_core_num()
{
    uint32_t total = 0;
    for (uint32_t num : g_cpu_topo_config.core_num) {
        total += num;
    }
    return total;
}

} // namespace

namespace cohprobe {

// Formats the node path and the value, then writes one to the other. power_ctrl goes out as the
// number given; the limit to 0 or 1 is kept by cluster_power_ctrl, not here.
int32_t cpu_core_power_ctrl(uint32_t coreid, uint32_t power_ctrl)
{
    path_buffer path = {};
    char value[kPowerTextSize] = {};
    if (coreid >= total_core_num()) {
        COHPROBE_REPORT("cpu_core_power_ctrl", "para is invalid:coreid:%u power_ctrl:%u\n", coreid, power_ctrl);
        return -1;
    }
    int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1, "/sys/devices/system/cpu/cpu%d/online",
                         static_cast<int>(coreid));
    if (ret < 0) {
        COHPROBE_REPORT("cpu_core_power_ctrl", "snprintf err = %d\n", ret);
        return -1;
    }
    ret = snprintf_s(value, sizeof(value), sizeof(value) - 1, "%u", power_ctrl);
    if (ret < 0) {
        COHPROBE_REPORT("cpu_core_power_ctrl", "snprintf err = %d\n", ret);
        return -1;
    }
    // The length comes from strlen, so the terminating NUL is not part of the write.
    int error = write_node_error(path, value, static_cast<int32_t>(strlen(value)));
    if (error != 0) {
        // A missing node has its line from write_node already.
        if (!is_missing_node(error)) {
            COHPROBE_REPORT("cpu_core_power_ctrl", COHPROBE_WRITE_REFUSED, value, path, error);
        }
        // This line follows for a missing node as well as for a refused write, and both fail the
        // call.
        COHPROBE_REPORT("cpu_core_power_ctrl", "write node fail\n");
        return -1;
    }
    return 0;
}

// Checks the cluster, then walks its consecutive core ids upwards and hands each to
// cpu_core_power_ctrl.
int32_t cluster_power_ctrl(uint32_t clusterid, uint32_t power_ctrl)
{
    // The word appears only in the failure report.
    const char *direction = power_ctrl == 1 ? "up" : "down";
    // The range check has to come first, since clusterid indexes the topology arrays right after
    // it.
    if (clusterid >= COHPROBE_CLUSTER_SLOTS || power_ctrl > 1) {
        COHPROBE_REPORT("cpu_cluster_power_ctrl", "para is invalid:clusterid:%u power_ctrl:%u\n", clusterid,
                        power_ctrl);
        return -1;
    }
    if (g_cpu_topo_config.has_cluster[clusterid] == 0) {
        COHPROBE_REPORT("cpu_cluster_power_ctrl", "cluster%u is not exist\n", clusterid);
        return -1;
    }
    uint32_t first = g_cpu_topo_config.coreid_start[clusterid];
    // The end is exclusive: a first core of 4 and 3 cores switch cores 4, 5 and 6. A present
    // cluster with no cores writes nothing and succeeds.
    uint32_t end = first + g_cpu_topo_config.core_num[clusterid];
    // Cores switched before a failure stay switched: a host that takes a cluster down knows best
    // how to bring it back.
    for (uint32_t coreid = first; coreid < end; ++coreid) {
        // The core's own report has the cause; the line added here names the core and the
        // direction.
        if (cpu_core_power_ctrl(coreid, power_ctrl) != 0) {
            COHPROBE_REPORT("cpu_cluster_power_ctrl", "core%d power %s fail\n", static_cast<int>(coreid), direction);
            return -1;
        }
    }
    return 0;
}

} // namespace cohprobe

// The CCI pairs, the CPU pairs across which the multi-pair run tests coherency, derived from the
// clusters that discovery recorded, and the print of the record that ends a discovery.
#include "platform/cci_pairs.h"

#include "cohprobe.h"
#include "cohprobe_log.h"
#include "platform/cluster_index.h"
#include "platform/topology_record.h"

#include <stdint.h>

namespace {

constexpr char log_unit[] = "platform";

using cohprobe::kBig;
using cohprobe::kLittle;
using cohprobe::kMid;

constexpr uint32_t kClusterSlots = COHPROBE_CLUSTER_SLOTS;
constexpr uint32_t kPairSlots = COHPROBE_PAIR_SLOTS;

bool any_cluster_present()
{
    for (uint32_t index = 0; index < kClusterSlots; ++index) {
        if (g_cpu_topo_config.has_cluster[index] != 0) {
            return true;
        }
    }
    return false;
}

void set_pair(uint32_t slot, uint32_t x, uint32_t y)
{
    g_cpu_topo_config.cci_pair_x[slot] = x;
    g_cpu_topo_config.cci_pair_y[slot] = y;
}

} // namespace

namespace cohprobe {

bool record_has_one_cluster()
{
    uint32_t count = 0;
    for (uint32_t index = 0; index < kClusterSlots; ++index) {
        count += g_cpu_topo_config.has_cluster[index] != 0 ? 1 : 0;
    }
    return count == 1;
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

} // namespace cohprobe

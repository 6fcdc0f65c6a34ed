// The platform-specific pieces: thermal type names of the clusters, the export of the big cluster's
// hold (dvfs/big_cluster_hold.cpp), and the hooks that a platform with different needs fills in. On
// this platform the hooks have nothing to do.
#include "platform/platform_morvane.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/big_cluster_hold.h"
#include "dvfs/freq_table.h"
#include "platform/cluster_index.h"
#include "platform/topology_record.h"
#include "securec.h"

namespace {

[[maybe_unused]] constexpr char log_unit[] = "platform_morvane";

} // namespace

extern "C" void adjust_cluster_topo(int32_t *cluster_id, int32_t *core_start, int32_t *core_num, int32_t cpu)
{
    (void)cluster_id;
    (void)core_start;
    (void)core_num;
    (void)cpu;
}

extern "C" int32_t kel_update_topo_config(void)
{
    return 0;
}

// Thermal zones of this platform are named after the position of the cluster among the clusters
// that exist, not after its slot: a little-plus-big CPU has zones cluster0 and cluster1.
int32_t cohprobe::get_cluster_type_name(uint32_t cluster, uint32_t &cluster_index, char *type_name, size_t len)
{
    uint32_t index = 0;
    if (cohprobe::get_index_by_cluster(cluster, index) != 0) {
        return -1;
    }
    uint32_t present = 0;
    for (uint32_t slot = 0; slot <= index; ++slot) {
        present += g_cpu_topo_config.has_cluster[slot];
    }
    uint32_t ordinal = present - 1;
    cluster_index = ordinal;
    // len 0 wraps the count, which the formatter bounds by the capacity and refuses anyway.
    int ret = snprintf_s(type_name, len, len - 1, "cluster%u", ordinal);
    if (ret < 0) {
        COHPROBE_REPORT("get_cluster_type_name", "snprintf err = %d\n", ret);
        return -1;
    }
    return 0;
}

extern "C" int32_t get_cluster_type_name(uint32_t cluster, uint32_t *cluster_index, char *type_name, size_t len)
{
    if (cluster_index == nullptr) {
        COHPROBE_REPORT("get_cluster_type_name", "cluster_index is NULL!\n");
        return -1;
    }
    if (type_name == nullptr) {
        COHPROBE_REPORT("get_cluster_type_name", "type_name is NULL!\n");
        return -1;
    }
    return cohprobe::get_cluster_type_name(cluster, *cluster_index, type_name, len);
}

extern "C" int32_t keep_big_cluster_highest_freq(uint32_t freq_table[COHPROBE_CLUSTER_SLOTS][COHPROBE_FREQ_SLOTS],
                                                 int32_t freq_count[COHPROBE_CLUSTER_SLOTS])
{
    if (cohprobe::is_big_cluster_held()) {
        return 0;
    }
    if (freq_table == nullptr || freq_count == nullptr) {
        COHPROBE_REPORT("keep_big_cluster_highest_freq", "invalid param\n");
        return 0;
    }
    return cohprobe::hold_big_cluster(*reinterpret_cast<const cohprobe::freq_table_t *>(freq_table),
                                      *reinterpret_cast<const cohprobe::freq_count_t *>(freq_count), nullptr);
}

extern "C" void lock_or_unlock_big_cluster_freq(int cpu, const char *first_freq, const char *second_freq, int lock)
{
    (void)cpu;
    (void)first_freq;
    (void)second_freq;
    (void)lock;
}

extern "C" void set_index_flag(void) {}

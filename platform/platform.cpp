// The topology record and the topology's exported functions: the C skin that checks a host's
// pointers over the record's lookups and the discovery, which live in files of their own.
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "platform/cci_pairs.h"
#include "platform/topology_discovery.h"
#include "platform/topology_nodes.h"
#include "platform/topology_record.h"

#include <stdint.h>

namespace {

// COHPROBE_REPORT picks this constant up by name, so it has to be declared before the first report
// below. It reaches only the platform-log record; the line on standard output carries just the
// function tag and line number.
constexpr char log_unit[] = "platform";

} // namespace

extern "C" {

// Values in force until something rewrites the record. Slots follow kLittle, kMid, kBig, and each
// start plus its count gives the next start: 0+4=4, 4+3=7, 7+1=8, so eight cores with no gap.
// get_cluster_type_name sums has_cluster to number the thermal zones, so these entries must stay 0
// or 1. cci_pair_num has to match the filled entries of both pair arrays, here 0/3, 1/4 and 2/5.
cpu_topo_config g_cpu_topo_config = {
    .has_cluster = {1, 1, 1},
    .coreid_start = {0, 4, 7},
    .core_num = {4, 3, 1},
    .cci_pair_num = 3,
    .cci_pair_x = {0, 1, 2},
    .cci_pair_y = {3, 4, 5},
};

int32_t g_index = 0;
int32_t g_kel_flag = 0;

} // extern "C"

// ---- lookups ----------------------------------------------------------------------------------

extern "C" int32_t get_index_by_cluster(uint32_t cluster, uint32_t *index)
{
    // The namespace lookup takes a reference, which cannot express null, so the pointer has to be
    // tested before it is dereferenced.
    if (index == nullptr) {
        COHPROBE_REPORT("get_index_by_cluster", "invalid param\n");
        return -1;
    }
    return cohprobe::get_index_by_cluster(cluster, *index);
}

extern "C" int32_t get_cluster_by_index(uint32_t index, uint32_t *cluster)
{
    if (cluster == nullptr) {
        COHPROBE_REPORT("get_cluster_by_index", "invalid param\n");
        return -1;
    }
    return cohprobe::get_cluster_by_index(index, *cluster);
}

extern "C" bool is_cluster_existed(uint32_t cluster)
{
    // The qualifier matters: an unqualified call would find this exported function again and
    // recurse without end.
    return cohprobe::is_cluster_existed(cluster);
}

extern "C" int32_t get_coredid_by_cluster(uint32_t cluster, uint32_t *coreid_start, uint32_t *core_num)
{
    // Both pointers are tested before the lookup runs, so a call with one bad pointer leaves the
    // other output untouched.
    if (coreid_start == nullptr || core_num == nullptr) {
        COHPROBE_REPORT("get_coredid_by_cluster", "invalid param\n");
        return -1;
    }
    return cohprobe::get_coredid_by_cluster(cluster, *coreid_start, *core_num);
}

extern "C" int32_t get_corednum_by_cluster(uint32_t cluster, uint32_t *core_num)
{
    if (core_num == nullptr) {
        COHPROBE_REPORT("get_corednum_by_cluster", "invalid param\n");
        return -1;
    }
    return cohprobe::get_corednum_by_cluster(cluster, *core_num);
}

extern "C" int32_t get_coreid_start_by_coreid(uint32_t coreid, uint32_t *coreid_start)
{
    if (coreid_start == nullptr) {
        COHPROBE_REPORT("get_coreid_start_by_coreid", "invalid param\n");
        return -1;
    }
    return cohprobe::get_coreid_start_by_coreid(coreid, *coreid_start);
}

extern "C" int32_t get_cluster_by_coreid(uint32_t coreid, uint32_t *cluster)
{
    if (cluster == nullptr) {
        COHPROBE_REPORT("get_cluster_by_coreid", "invalid param\n");
        return -1;
    }
    return cohprobe::get_cluster_by_coreid(coreid, *cluster);
}

extern "C" void init_topo_config_cluster(int32_t index)
{
    // Host programs call this too; an index outside the slots must not write past the record.
    if (index < 0) {
        return;
    }
    // Only negative values stop above, since -1 would turn into 4294967295 in this cast. An index
    // of 3 or more is passed on unchanged, so the upper bound rests with clear_cluster.
    cohprobe::clear_cluster(static_cast<uint32_t>(index));
}

extern "C" void init_topo_config_all_cluster(void)
{
    cohprobe::clear_all_clusters();
}

extern "C" const char *get_cluster_name(uint32_t cluster)
{
    return cohprobe::get_cluster_name(cluster);
}

// ---- discovery --------------------------------------------------------------------------------

extern "C" int32_t get_cluster_id(int32_t cpu, int32_t *cluster_id)
{
    if (cluster_id == nullptr) {
        COHPROBE_REPORT("get_cluster_id", "cluster_id is NULL\n");
        return -1;
    }
    // The cpu number is not examined here; it goes to the discovery as given, and the status comes
    // back unchanged.
    return cohprobe::get_cluster_id(cpu, *cluster_id);
}

extern "C" int32_t get_core_info(int32_t cpu, int32_t *core_start, int32_t *core_num)
{
    if (core_start == nullptr || core_num == nullptr) {
        COHPROBE_REPORT("get_core_info", "core_start or code_num is NULL\n");
        return -1;
    }
    return cohprobe::get_core_info(cpu, *core_start, *core_num);
}

extern "C" int32_t phase_topology(int32_t cpu)
{
    cohprobe::topology_node failed_node = cohprobe::topology_node::none;
    return cohprobe::record_package_cluster(cpu, failed_node);
}

extern "C" void print_topo_and_cci_info(void)
{
    cohprobe::print_topo_and_cci_info();
}

extern "C" int32_t update_topo_config(void)
{
    // Same parameter list as the exported function, so the namespace must be spelled out here too,
    // or the function would call itself.
    return cohprobe::update_topo_config();
}

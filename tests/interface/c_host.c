/* A C host program: compiled as strict C99 against the public header, linked against the shared
 * library. It prints what it sees of the exported records so the C++ side can compare layouts. */
#include "cohprobe.h"

#include <stddef.h>
#include <stdio.h>

/* Prints one field as a label, its offset and its size, e.g. "cpu_topo_config.coreid_start 4 12".
   The reader splits each line at its first space, so a label must not contain one. The null
   pointer is never dereferenced, because sizeof does not evaluate its operand. */
#define SHOW(type, field) printf(#type "." #field " %zu %zu\n", offsetof(type, field), sizeof(((type *)0)->field))

int main(void)
{
    printf("sizeof.cpu_topo_config %zu\n", sizeof(cpu_topo_config));
    SHOW(cpu_topo_config, has_cluster);
    SHOW(cpu_topo_config, coreid_start);
    SHOW(cpu_topo_config, core_num);
    SHOW(cpu_topo_config, cci_pair_num);
    SHOW(cpu_topo_config, cci_pair_x);
    SHOW(cpu_topo_config, cci_pair_y);
    printf("sizeof.cci_stats %zu\n", sizeof(cci_stats));
    SHOW(cci_stats, cycles);
    SHOW(cci_stats, elapsed_usec);
    SHOW(cci_stats, fail_step);
    printf("sizeof.platform_config %zu\n", sizeof(platform_config));
    SHOW(platform_config, cfg_value);
    SHOW(platform_config, dvfs_delay_us);
    printf("sizeof.dvfs_storm_policy_figures %zu\n", sizeof(dvfs_storm_policy_figures));
    SHOW(dvfs_storm_policy_figures, kernel_transitions);
    SHOW(dvfs_storm_policy_figures, first_cpu);
    SHOW(dvfs_storm_policy_figures, result);
    printf("sizeof.dvfs_storm_figures %zu\n", sizeof(dvfs_storm_figures));
    SHOW(dvfs_storm_figures, elapsed_usec);
    SHOW(dvfs_storm_figures, policies);
    SHOW(dvfs_storm_figures, temp_highest);
    printf("sizeof.cci_domain_policy_figures %zu\n", sizeof(cci_domain_policy_figures));
    SHOW(cci_domain_policy_figures, swept);
    SHOW(cci_domain_policy_figures, refused_writes);
    printf("sizeof.cci_domain_cluster_figures %zu\n", sizeof(cci_domain_cluster_figures));
    SHOW(cci_domain_cluster_figures, policy_count);
    printf("sizeof.cci_domain_figures %zu\n", sizeof(cci_domain_figures));
    SHOW(cci_domain_figures, idle);
    SHOW(cci_domain_figures, policies_not_kept);
    SHOW(cci_domain_figures, clusters);
    SHOW(cci_domain_figures, policies);
    printf("enum %d %d %d %d %d %d\n", LITTLE_CLUSTER, MID_AND_BIG_CLUSTER, BIG_CLUSTER, ALL_CLUSTER, MID_CLUSTER,
           MAX_CLUSTER);
    printf("builtin %u %u %u | %u %u %u | %u %u %u | %u | %u %u %u | %u %u %u\n", g_cpu_topo_config.has_cluster[0],
           g_cpu_topo_config.has_cluster[1], g_cpu_topo_config.has_cluster[2], g_cpu_topo_config.coreid_start[0],
           g_cpu_topo_config.coreid_start[1], g_cpu_topo_config.coreid_start[2], g_cpu_topo_config.core_num[0],
           g_cpu_topo_config.core_num[1], g_cpu_topo_config.core_num[2], g_cpu_topo_config.cci_pair_num,
           g_cpu_topo_config.cci_pair_x[0], g_cpu_topo_config.cci_pair_x[1], g_cpu_topo_config.cci_pair_x[2],
           g_cpu_topo_config.cci_pair_y[0], g_cpu_topo_config.cci_pair_y[1], g_cpu_topo_config.cci_pair_y[2]);
    printf("platform_config %u %u\n", g_platform_config.cfg_value, g_platform_config.dvfs_delay_us);
    return 0;
}

// What a multi-pair run stressed. The clusters and their rule are the record's as discovery left it
// at the run's start; the policies come from the sweep's tally or the storm's figures, each
// published field by field by the run's thread, so that a host's other thread may read them while
// it goes.
#include "driver/domain_figures.h"

#include "base/published_record.h"
#include "dvfs/freq_storm.h"
#include "dvfs/idle_switch.h"
#include "dvfs/sweep_figures.h"
#include "platform/topology_discovery.h"

#include <cstddef>

// Hosts read this record directly; the header states its layout.
static_assert(sizeof(cci_domain_policy_figures) == 20 && offsetof(cci_domain_policy_figures, swept) == 8 &&
                  offsetof(cci_domain_policy_figures, refused_writes) == 16,
              "domain policy figures layout");
static_assert(sizeof(cci_domain_cluster_figures) == 16 && offsetof(cci_domain_cluster_figures, policy_count) == 12,
              "domain cluster figures layout");
static_assert(sizeof(cci_domain_figures) == 240 && offsetof(cci_domain_figures, idle) == 12 &&
                  offsetof(cci_domain_figures, policies_not_kept) == 24 &&
                  offsetof(cci_domain_figures, clusters) == 32 && offsetof(cci_domain_figures, policies) == 80,
              "domain figures layout");
// The storm's policies are all kept.
static_assert(COHPROBE_DOMAIN_POLICY_SLOTS >= COHPROBE_STORM_POLICY_SLOTS, "a storm's policies fit the record");

namespace {

using namespace cohprobe;

// Set by the run's thread before the run's state says it runs, and read only after.
cci_domain_figures g_start = {};
beside_pairs g_beside = beside_pairs::nothing;
// The storm's figures are its last run's until it has begun beside this run's pairs.
published<bool> g_storm_began = {};
// Written by the run's thread at its end, before the run's state says it ended.
cci_domain_figures g_kept = {};

int32_t public_rule(cluster_rule rule)
{
    switch (rule) {
    case cluster_rule::built_in:
        return CCI_CLUSTERS_BUILT_IN;
    case cluster_rule::package_id:
        return CCI_CLUSTERS_BY_PACKAGE_ID;
    case cluster_rule::cluster_id:
        return CCI_CLUSTERS_BY_CLUSTER_ID;
    case cluster_rule::cpufreq_policy:
        return CCI_CLUSTERS_BY_CPUFREQ_POLICY;
    }
    return CCI_CLUSTERS_BUILT_IN;
}

uint32_t clamped(uint64_t count)
{
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

// The cluster whose CPUs hold cpu, from the clusters the run began with; -1 for none.
int cluster_holding(const cci_domain_figures &figures, int32_t cpu)
{
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        const cci_domain_cluster_figures &cluster = figures.clusters[i];
        if (cpu >= 0 && static_cast<uint32_t>(cpu) >= cluster.first_cpu &&
            static_cast<uint32_t>(cpu) - cluster.first_cpu < cluster.cpu_count) {
            return i;
        }
    }
    return -1;
}

// The storm steps policies by their first CPU, which puts those of one cluster next to each other;
// one whose first CPU is in no cluster of the record is held by none.
void read_storm_policies(cci_domain_figures &figures)
{
    dvfs_storm_figures storm = {};
    if (!read_storm_figures(storm)) {
        return;
    }
    uint32_t count =
        storm.policy_count > COHPROBE_STORM_POLICY_SLOTS ? COHPROBE_STORM_POLICY_SLOTS : storm.policy_count;
    for (uint32_t i = 0; i < count; ++i) {
        const dvfs_storm_policy_figures &stepped = storm.policies[i];
        cci_domain_policy_figures &policy = figures.policies[figures.policy_count];
        const int cluster = cluster_holding(figures, stepped.first_cpu);
        policy.policy = stepped.first_cpu;
        policy.cluster = cluster < 0 ? UINT32_MAX : static_cast<uint32_t>(cluster);
        policy.windows = clamped(stepped.steps_made);
        policy.swept = stepped.steps_made != 0 ? 1 : 0;
        policy.refused_writes = clamped(stepped.refused_writes);
        ++figures.policy_count;
    }
}

// Each cluster's share of the policies, which come cluster by cluster.
void point_clusters_at_policies(cci_domain_figures &figures)
{
    for (uint32_t i = 0; i < figures.policy_count && i < COHPROBE_DOMAIN_POLICY_SLOTS; ++i) {
        const uint32_t cluster = figures.policies[i].cluster;
        if (cluster >= COHPROBE_CLUSTER_SLOTS) {
            continue;
        }
        cci_domain_cluster_figures &owner = figures.clusters[cluster];
        if (owner.policy_count == 0) {
            owner.first_policy = i;
        }
        ++owner.policy_count;
    }
}

} // namespace

namespace cohprobe {

void domain_figures_begin(beside_pairs beside)
{
    g_beside = beside;
    g_storm_began.publish(false);
    g_start = {};
    g_start.version = COHPROBE_FIGURES_VERSION;
    g_start.cluster_rule = public_rule(discovered_cluster_rule());
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        if (g_cpu_topo_config.has_cluster[i] != 0) {
            g_start.clusters[i].first_cpu = g_cpu_topo_config.coreid_start[i];
            g_start.clusters[i].cpu_count = g_cpu_topo_config.core_num[i];
        }
    }
    idle_figures_reset();
}

void domain_figures_read(int32_t state, cci_domain_figures &figures)
{
    figures = g_start;
    figures.state = state;
    if (g_beside == beside_pairs::sweep) {
        sweep_figures_read_policies(figures);
    } else if (g_beside == beside_pairs::storm && g_storm_began.read()) {
        read_storm_policies(figures);
    }
    point_clusters_at_policies(figures);
    const idle_switch_figures idle = idle_figures_read();
    figures.idle = idle.state;
    figures.idle_states_forbidden = idle.forbidden;
}

void domain_figures_storm_begins()
{
    g_storm_began.publish(true);
}

void domain_figures_end(int32_t state)
{
    domain_figures_read(state, g_kept);
}

const cci_domain_figures &domain_figures_kept()
{
    return g_kept;
}

} // namespace cohprobe

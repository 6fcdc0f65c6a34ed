// The topology's discovery from the kernel's CPU topology in sysfs: the scan over the CPUs and the
// three rules that group them into clusters (by package id; where the packages give one group, by
// cluster id; where that gives one group too, by cpufreq policy); the pairs and the print follow
// in cci_pairs.cpp.
#include "platform/topology_discovery.h"

#include "cohprobe.h"
#include "cohprobe_log.h"
#include "platform/cci_pairs.h"
#include "platform/cluster_index.h"
#include "platform/topology_nodes.h"
#include "platform/topology_record.h"
#include "securec.h"

#include <unistd.h>

#include <array>
#include <climits>

namespace {

constexpr char log_unit[] = "platform";

using cohprobe::cluster_rule;
using cohprobe::kBig;
using cohprobe::kCpuNumberBound;
using cohprobe::kKeptPathSize;
using cohprobe::kLittle;
using cohprobe::kMid;
using cohprobe::topology_node;

constexpr uint32_t kClusterSlots = COHPROBE_CLUSTER_SLOTS;
// Four groups fit the three slots: the two between the first and the last form the mid cluster.
constexpr uint32_t kGroupSlots = kClusterSlots + 1;
// At most one new group per CPU, and no CPU a pair can be pinned to lies beyond this.
constexpr uint32_t kCountedGroups = static_cast<uint32_t>(kCpuNumberBound);

// The devfreq platform's value of g_kel_flag: its hook stands in for the scan.
constexpr int32_t kKelTopology = 1;

// Set by the first successful discovery and never cleared: sysfs is scanned once per process.
bool topo_updated = false;
cluster_rule discovered_rule = cluster_rule::built_in;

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

// The groups a rule finds, in the order their first CPUs were met: every group's id for the
// count, first CPU and count of the first four.
struct cpu_groups {
    uint32_t count = 0;
    std::array<int32_t, kCountedGroups> id{};
    std::array<int32_t, kGroupSlots> first_cpu{};
    std::array<int32_t, kGroupSlots> coreid_start{};
    std::array<int32_t, kGroupSlots> core_num{};
    // The id and first CPU of the first group beyond kGroupSlots.
    int32_t id_over = 0;
    int32_t cpu_over = -1;

    bool has(int32_t group_id) const
    {
        for (uint32_t group = 0; group < count; ++group) {
            if (id[group] == group_id) {
                return true;
            }
        }
        return false;
    }
    // True when the caller is to fill in the first CPU and count of the new group at count - 1.
    bool add(int32_t group_id, int32_t cpu)
    {
        if (count == kCountedGroups) {
            return false;
        }
        id[count] = group_id;
        ++count;
        if (count > kGroupSlots) {
            if (cpu_over < 0) {
                id_over = group_id;
                cpu_over = cpu;
            }
            return false;
        }
        first_cpu[count - 1] = cpu;
        return true;
    }
    // Four groups: whether the two between the first and the last run on without a gap.
    bool middle_runs_on() const { return static_cast<int64_t>(coreid_start[1]) + core_num[1] == coreid_start[2]; }
};

// What discovery says of its rule in the line before the record's.
struct rule_note {
    cluster_rule rule = cluster_rule::package_id;
    uint32_t groups = 0;
    // Four groups folded into three slots: the mid cluster's CPUs.
    bool mid_joined = false;
    int32_t mid_first = 0;
    int32_t mid_last = 0;
    // Policies that describe no clusters: their count, or the CPU that has none.
    uint32_t policies_over = 0;
    int32_t cpu_without_policy = -1;
};

// The record takes the groups as clusters, by first CPU: the first little, the last big, and of
// four groups the two between, which must run on without a gap, the mid cluster.
void record_groups(const cpu_groups &groups, rule_note &note)
{
    cohprobe::clear_all_clusters();
    const auto set_slot = [](uint32_t slot, int32_t start, int32_t num) {
        g_cpu_topo_config.has_cluster[slot] = 1;
        g_cpu_topo_config.coreid_start[slot] = static_cast<uint32_t>(start);
        g_cpu_topo_config.core_num[slot] = static_cast<uint32_t>(num);
    };
    note.groups = groups.count;
    if (groups.count == kGroupSlots) {
        note.mid_joined = true;
        note.mid_first = groups.coreid_start[1];
        note.mid_last = groups.coreid_start[2] + groups.core_num[2] - 1;
        set_slot(kLittle, groups.coreid_start[0], groups.core_num[0]);
        set_slot(kMid, note.mid_first, note.mid_last - note.mid_first + 1);
        set_slot(kBig, groups.coreid_start[3], groups.core_num[3]);
        return;
    }
    for (uint32_t index = 0; index < groups.count; ++index) {
        set_slot(index, groups.coreid_start[index], groups.core_num[index]);
    }
}

// What a rule over every CPU found.
enum class rule_outcome : uint8_t {
    // The rule splits the CPUs into two to four groups (four that fit the slots).
    split,
    // One group, or the rule's nodes are not there: the rule describes no split.
    no_split,
    // Reported: a node that cannot be read or does not add up, or groups the record cannot take.
    failed,
};

// What one CPU's cluster files say.
enum class cluster_state : uint8_t {
    absent,
    no_cluster,
    cluster,
};

// The refusal of groups the record cannot take: five or more, or four whose two middle groups
// do not run on. Reported under tag, naming the count; the scan fails at the first CPU of the
// first group that does not fit.
cohprobe::discovery_result refuse_groups(const char *tag, const cpu_groups &groups, topology_node node)
{
    if (groups.count > kGroupSlots) {
        COHPROBE_REPORT(tag, "[%s]invalid cluster id %d, %u clusters, more than %u, cpuid:%d\n", tag,
                        static_cast<int>(groups.id_over), groups.count, kGroupSlots, static_cast<int>(groups.cpu_over));
        return failed_at(groups.cpu_over, node);
    }
    COHPROBE_REPORT(
        tag, "[%s]invalid cluster id %d, %u clusters, cpus %d-%d and %d-%d between do not run on, cpuid:%d\n", tag,
        static_cast<int>(groups.id[2]), groups.count, static_cast<int>(groups.coreid_start[1]),
        static_cast<int>(groups.coreid_start[1] + groups.core_num[1] - 1), static_cast<int>(groups.coreid_start[2]),
        static_cast<int>(groups.coreid_start[2] + groups.core_num[2] - 1), static_cast<int>(groups.first_cpu[2]));
    return failed_at(groups.first_cpu[2], node);
}

// The groups' outcome once every CPU is in one: a split the record can take, or its refusal.
rule_outcome judge_groups(const char *tag, const cpu_groups &groups, topology_node node,
                          cohprobe::discovery_result &result)
{
    if (groups.count > kGroupSlots || (groups.count == kGroupSlots && !groups.middle_runs_on())) {
        result = refuse_groups(tag, groups, node);
        return rule_outcome::failed;
    }
    return groups.count > 1 ? rule_outcome::split : rule_outcome::no_split;
}

// Since Linux 6.0 a device tree's cpu-map clusters are reported in cluster_id, and
// physical_package_id names the socket: a phone's CPUs then all share one package. Every CPU says
// the same kind of thing, or the tree does not add up: all without the files (kernels before
// 5.16), all -1 (firmware described no cluster), or all an id.
rule_outcome group_by_cluster_ids(int32_t cpu_count, cpu_groups &groups, cohprobe::discovery_result &result)
{
    // The tag is the name these lines have always carried: harnesses match on it.
    static constexpr char tag[] = "phase_cluster_id";
    static constexpr char chain_tag[] = "update_topo_config";
    const auto fail = [&](int32_t cpu, topology_node node) {
        // The step's name in this line is the one it has always carried: harnesses match on it.
        COHPROBE_REPORT(chain_tag, "[%s]Failed to phase_cluster_id, cpuid:%d\n", chain_tag, static_cast<int>(cpu));
        result = failed_at(cpu, node);
        return rule_outcome::failed;
    };
    cluster_state first_state = cluster_state::absent;
    for (int32_t cpu = 0; cpu < cpu_count; ++cpu) {
        cohprobe::cluster_node_paths paths = {};
        cohprobe::cluster_nodes nodes = cohprobe::find_cluster_nodes(tag, cpu, paths);
        if (nodes == cohprobe::cluster_nodes::failed) {
            return fail(cpu, topology_node::cluster_id);
        }
        if (nodes == cohprobe::cluster_nodes::partial) {
            COHPROBE_REPORT(tag, "[%s]cluster files incomplete, missing:%s\n", tag,
                            access(paths.id, F_OK) != 0 ? paths.id : paths.cpus);
            return fail(cpu,
                        access(paths.id, F_OK) != 0 ? topology_node::cluster_id : topology_node::cluster_cpus_list);
        }
        int32_t id = -1;
        if (nodes == cohprobe::cluster_nodes::present && cohprobe::read_cluster_id_node(tag, paths.id, id) != 0) {
            return fail(cpu, topology_node::cluster_id);
        }
        const cluster_state state = nodes == cohprobe::cluster_nodes::absent ? cluster_state::absent
                                    : id < 0                                 ? cluster_state::no_cluster
                                                                             : cluster_state::cluster;
        if (cpu == 0) {
            first_state = state;
        } else if (state != first_state) {
            // Clusters read from some CPUs only would put the others in a cluster they are not in.
            if (state == cluster_state::absent || first_state == cluster_state::absent) {
                COHPROBE_REPORT(tag, "[%s]cluster files on some cpus only, %s:%s\n", tag,
                                state == cluster_state::absent ? "missing" : "present", paths.id);
            } else {
                COHPROBE_REPORT(tag, "[%s]cluster id -1 on some cpus only:%s\n", tag, paths.id);
            }
            return fail(cpu, topology_node::cluster_id);
        }
        // The ids are only names (on ACPI systems they are table offsets); the CPUs of one id form
        // one cluster, whose first CPU met speaks for all of them.
        if (state != cluster_state::cluster || groups.has(id) || !groups.add(id, cpu)) {
            continue;
        }
        const uint32_t slot = groups.count - 1;
        if (cohprobe::read_cpu_list_node(tag, paths.cpus, cpu, groups.coreid_start[slot], groups.core_num[slot]) != 0) {
            return fail(cpu, topology_node::cluster_cpus_list);
        }
    }
    const rule_outcome outcome = judge_groups(tag, groups, topology_node::cluster_id, result);
    if (outcome == rule_outcome::failed) {
        COHPROBE_REPORT(chain_tag, "[%s]Failed to phase_cluster_id, cpuid:%d\n", chain_tag,
                        static_cast<int>(result.failed_cpu));
    }
    return outcome;
}

// A phone whose CPUs share one DynamIQ complex describes one cpu-map cluster, while its CPUs sit
// in two or three frequency domains: the cpufreq policies are then the clusters that the sweep
// and the pairs must cross. A policy per CPU (per-core frequency control, as on servers) describes
// no clusters, and neither do policies that leave a CPU out.
rule_outcome group_by_cpufreq_policies(int32_t cpu_count, cpu_groups &groups, rule_note &note,
                                       cohprobe::discovery_result &result)
{
    static constexpr char tag[] = "group_by_cpufreq_policy";
    static constexpr char chain_tag[] = "update_topo_config";
    int32_t without_policy = -1;
    for (int32_t cpu = 0; cpu < cpu_count; ++cpu) {
        char path[kKeptPathSize] = {};
        int32_t core_start = 0;
        int32_t core_num = 0;
        switch (cohprobe::read_policy_cpus(tag, cpu, path, core_start, core_num)) {
        case cohprobe::policy_nodes::failed:
            COHPROBE_REPORT(chain_tag, "[%s]Failed to group_by_cpufreq_policy, cpuid:%d\n", chain_tag,
                            static_cast<int>(cpu));
            result = failed_at(cpu, topology_node::related_cpus);
            return rule_outcome::failed;
        case cohprobe::policy_nodes::absent:
            without_policy = without_policy < 0 ? cpu : without_policy;
            continue;
        case cohprobe::policy_nodes::present:
            break;
        }
        // A policy is named by its first CPU; its other CPUs list the same.
        if (groups.has(core_start) || !groups.add(core_start, cpu)) {
            continue;
        }
        groups.coreid_start[groups.count - 1] = core_start;
        groups.core_num[groups.count - 1] = core_num;
    }
    // Without cpufreq at all there is nothing to say; CPUs without a policy among CPUs with one are
    // said in the rule's line.
    if (without_policy >= 0) {
        note.cpu_without_policy = groups.count > 0 ? without_policy : -1;
        return rule_outcome::no_split;
    }
    if (groups.count > kGroupSlots) {
        note.policies_over = groups.count;
        return rule_outcome::no_split;
    }
    const rule_outcome outcome = judge_groups(tag, groups, topology_node::related_cpus, result);
    if (outcome == rule_outcome::failed) {
        COHPROBE_REPORT(chain_tag, "[%s]Failed to group_by_cpufreq_policy, cpuid:%d\n", chain_tag,
                        static_cast<int>(result.failed_cpu));
    }
    return outcome;
}

// Where the packages give one group: the cluster ids, and where they give one group too, the
// cpufreq policies. cpu_count CPUs were scanned.
cohprobe::discovery_result split_one_package(int32_t cpu_count, rule_note &note)
{
    cohprobe::discovery_result result = succeeded();
    cpu_groups groups;
    switch (group_by_cluster_ids(cpu_count, groups, result)) {
    case rule_outcome::failed:
        return result;
    case rule_outcome::split:
        note.rule = cluster_rule::cluster_id;
        record_groups(groups, note);
        return result;
    case rule_outcome::no_split:
        break;
    }
    groups = cpu_groups{};
    switch (group_by_cpufreq_policies(cpu_count, groups, note, result)) {
    case rule_outcome::failed:
        return result;
    case rule_outcome::split:
        note.rule = cluster_rule::cpufreq_policy;
        record_groups(groups, note);
        return result;
    case rule_outcome::no_split:
        break;
    }
    return result;
}

// The rule's line, the first of a discovery's print: it carries the print's tag, by which the
// lines of a discovery are told from the rest.
void print_rule(const rule_note &note)
{
    static constexpr char tag[] = "print_topo_and_cci_info";
    static constexpr const char *rule_names[] = {"built-in record", "physical_package_id", "cluster_id",
                                                 "cpufreq policy"};
    const char *name = rule_names[static_cast<uint32_t>(note.rule)];
    const uint32_t groups = note.rule == cluster_rule::package_id ? present_cluster_count() : note.groups;
    if (note.mid_joined) {
        COHPROBE_REPORT(tag,
                        "g_cpu_topo_config, clusters by %s: %u, the two between form the mid cluster, cpus %d-%d\n",
                        name, groups, static_cast<int>(note.mid_first), static_cast<int>(note.mid_last));
    } else if (note.policies_over != 0) {
        COHPROBE_REPORT(
            tag, "g_cpu_topo_config, clusters by %s: %u, cpufreq policies: %u, more than %u describe no clusters\n",
            name, groups, note.policies_over, kGroupSlots);
    } else if (note.cpu_without_policy >= 0) {
        COHPROBE_REPORT(tag, "g_cpu_topo_config, clusters by %s: %u, cpufreq policy: none on cpu%d\n", name, groups,
                        static_cast<int>(note.cpu_without_policy));
    } else {
        COHPROBE_REPORT(tag, "g_cpu_topo_config, clusters by %s: %u\n", name, groups);
    }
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
    rule_note note;
    if (present_cluster_count() == 1) {
        cohprobe::discovery_result split = split_one_package(cpu, note);
        if (split.status != 0) {
            return split;
        }
    }
    cohprobe::update_cci_pair();
    print_rule(note);
    cohprobe::print_topo_and_cci_info();
    discovered_rule = note.rule;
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
    char siblings[kKeptPathSize] = {};
    if (snprintf_s(siblings, sizeof(siblings), sizeof(siblings) - 1,
                   "/sys/devices/system/cpu/cpu%d/topology/core_siblings_list", cpu) < 0 ||
        check_list_holds_cpu(tag, siblings, cpu, core_start, core_num) != 0) {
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

cluster_rule discovered_cluster_rule()
{
    return discovered_rule;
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

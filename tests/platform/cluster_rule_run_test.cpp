// Pressure runs of the cohprobe command on boards whose clusters come from each of discovery's
// rules, inside the rig: the pairs the probe saw pinned, the sweep of each cluster and the device
// put back; and the refusal of a tree that does not add up.
#include "common/sysfs_paths.h"
#include "driver/driver_support.h"
#include "rig/rig_client.h"
#include "topology_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using cohprobe_test::cpufreq_node;
using driver_test::board;
using driver_test::child_process;
using driver_test::child_result;
using driver_test::exited_with;
using driver_test::frequency_range;
using driver_test::lines_with;
using driver_test::pairs_pinned_by;
using driver_test::run_lines;

// A run on a loaded machine ends well within this.
constexpr int kRunLimitS = 90;

class ClusterRuleRunTest : public driver_test::DriverTest {};

struct rule_board_case {
    board b;
    std::multiset<std::pair<int, int>> pairs;
};

TEST_F(ClusterRuleRunTest, a_pressure_run_tests_the_pairs_of_the_clusters_its_rule_found)
{
    const rule_board_case cases[] = {
        // One cpu-map cluster, three policies: the policies are the clusters.
        {{"phone_4_3_1_one_cluster", 8, {0, 4, 7}}, {{0, 4}, {4, 7}, {7, 0}}},
        // Four policies: the two between the first and the last form the mid cluster.
        {{"phone_2_3_2_1_domains", 8, {0, 2, 7}}, {{0, 2}, {2, 7}, {7, 0}}},
        // Four cpu-map clusters, folded in the same way.
        {{"board_1_2_2_3_clusters", 8, {0, 1, 5}}, {{0, 1}, {1, 5}, {5, 0}}},
    };
    for (const rule_board_case &c : cases) {
        SCOPED_TRACE(c.b.name);
        (void)expect_board_pressure_run(c.b, c.pairs);
    }
}

// The four-domain phone: its mid cluster (CPUs 2-6) holds policy2 and policy5.
const board kFourDomains = {"phone_2_3_2_1_domains", 8, {0, 2, 7}};
// The same board as its four policies, each by its first CPU, for the journal's checks.
const board kFourDomainsPolicies = {"phone_2_3_2_1_domains", 8, {0, 2, 5, 7}};

// The writes to a node that the device refused before the run's end, which begins with the idle
// states allowed again.
size_t sweep_refusals_of(const std::vector<rig::JournalEntry> &journal, const std::string &node)
{
    size_t refused = 0;
    for (const rig::JournalEntry &entry : journal) {
        if (entry.path.find("/cpuidle/") != std::string::npos && entry.bytes == "0") {
            break;
        }
        if (entry.path == node && entry.status != "ok") {
            ++refused;
        }
    }
    return refused;
}

struct found_limits_case {
    const char *what;
    // Set on policy5 before the run; empty: the board as it is.
    const char *node;
    const char *text;
    std::string policy5_min;
    std::string policy5_max;
};

TEST_F(ClusterRuleRunTest, a_pressure_run_locks_every_policy_of_a_cluster_and_puts_each_back_as_found)
{
    const found_limits_case cases[] = {
        {"full ranges", "", "", "710400", "2419200"},
        {"policy5 capped", "/sys/devices/system/cpu/cpufreq/policy5/scaling_max_freq", "1804800\n", "710400",
         "1804800"},
        {"policy5 floored", "/sys/devices/system/cpu/cpufreq/policy5/scaling_min_freq", "1286400\n", "1286400",
         "2419200"},
    };
    for (const found_limits_case &c : cases) {
        SCOPED_TRACE(c.what);
        use_board(kFourDomains);
        if (*c.node != '\0') {
            ASSERT_TRUE(rig::set_node(c.node, c.text)) << rig::last_error();
        }
        child_process child = command({"1", "x", "y", "1"});
        child_result result = wait_child(child, kRunLimitS);
        EXPECT_TRUE(exited_with(result, 0)) << result.output;
        EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
        auto journal = rig::journal();
        // Each policy's first pass: its own lowest, highest, highest, lowest.
        driver_test::expect_swept(journal, kFourDomainsPolicies);
        for (int cpu : {0, 2, 7}) {
            frequency_range range = driver_test::cpufreq_range(cpu);
            EXPECT_EQ(driver_test::last_write(journal, cpufreq_node(cpu, "scaling_min_freq")), range.lowest) << cpu;
            EXPECT_EQ(driver_test::last_write(journal, cpufreq_node(cpu, "scaling_max_freq")), range.highest) << cpu;
        }
        EXPECT_EQ(driver_test::last_write(journal, cpufreq_node(5, "scaling_min_freq")), c.policy5_min);
        EXPECT_EQ(driver_test::last_write(journal, cpufreq_node(5, "scaling_max_freq")), c.policy5_max);
        EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpufreq/policy5/scaling_min_freq"), c.policy5_min + "\n");
        EXPECT_EQ(rig::read_node("/sys/devices/system/cpu/cpufreq/policy5/scaling_max_freq"), c.policy5_max + "\n");
    }
}

TEST_F(ClusterRuleRunTest, a_policy_whose_list_differs_from_its_clusters_first_is_locked_at_its_own_ends)
{
    use_board(kFourDomains);
    const std::string policy5 = "/sys/devices/system/cpu/cpufreq/policy5/";
    ASSERT_TRUE(rig::set_node(policy5 + "scaling_available_frequencies", "576000 1056000 1804800 2592000 \n"))
        << rig::last_error();
    ASSERT_TRUE(rig::set_node(policy5 + "scaling_min_freq", "576000\n")) << rig::last_error();
    ASSERT_TRUE(rig::set_node(policy5 + "scaling_max_freq", "2592000\n")) << rig::last_error();
    child_process child = command({"1", "x", "y", "1"});
    child_result result = wait_child(child, kRunLimitS);
    EXPECT_TRUE(exited_with(result, 0)) << result.output;
    auto journal = rig::journal();
    // policy5 from 576000 to 2592000, beside policy2's 710400 to 2419200.
    driver_test::expect_swept(journal, kFourDomainsPolicies);
    driver_test::expect_device_put_back(journal, kFourDomainsPolicies);
}

struct refusal_case {
    std::vector<int> refusing; // first CPUs of the mid cluster's policies whose minimum is refused
    const char *first;         // the node the line names first
};

TEST_F(ClusterRuleRunTest, the_sweeps_refused_writes_of_a_cluster_count_every_policy_of_it)
{
    const refusal_case cases[] = {
        {{5}, "/sys/devices/system/cpu/cpu5/cpufreq/scaling_min_freq"},
        {{2, 5}, "/sys/devices/system/cpu/cpu2/cpufreq/scaling_min_freq"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.first);
        use_board(kFourDomains);
        // The case before left its record: its end was refused on the same node.
        (void)unlink(COHPROBE_STATE_DIR "/changed-nodes");
        for (int cpu : c.refusing) {
            ASSERT_TRUE(rig::fault("write-error devices/system/cpu/cpufreq/policy" + std::to_string(cpu) +
                                   "/scaling_min_freq EBUSY"))
                << rig::last_error();
        }
        child_process child = command({"1", "x", "y", "1"});
        child_result result = wait_child(child, kRunLimitS);
        ASSERT_TRUE(result.ended) << result.output;
        EXPECT_FALSE(exited_with(result, 0)) << result.output;
        auto journal = rig::journal();
        size_t refused = 0;
        for (int cpu : c.refusing) {
            size_t of_policy = sweep_refusals_of(journal, cpufreq_node(cpu, "scaling_min_freq"));
            // One a lock, four locks a pass.
            EXPECT_GE(of_policy, 4u) << cpu;
            refused += of_policy;
        }
        const std::string line = "cluster1: " + std::to_string(refused) + " writes of the sweep refused, the first of ";
        std::vector<std::string> lines = lines_with(result.output, "cluster1: ");
        ASSERT_EQ(lines.size(), 1u) << result.output;
        EXPECT_NE(lines[0].find(line), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(std::string(" to ") + c.first + " with errno 16"), std::string::npos) << lines[0];
        EXPECT_TRUE(lines_with(result.output, "cluster0: ").empty()) << result.output;
        EXPECT_TRUE(lines_with(result.output, "cluster2: ").empty()) << result.output;
    }
}

TEST_F(ClusterRuleRunTest, a_pressure_run_on_one_cluster_in_one_policy_says_its_one_pair_does_not_cross_clusters)
{
    const board single = {"board_8_single", 8, {0}};
    use_board(single);
    child_process child = command({"1", "x", "y", "1"});
    child_result result = wait_child(child, kRunLimitS);
    EXPECT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_EQ(run_lines(result.output),
              (std::vector<std::string>{
                  "[L2Cache][E][cci_inner][#]cci pair (0, 7) does not cross clusters: the cpus are one cluster",
                  "[main]cci pressure test pass!"}));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 7}}));
    auto journal = rig::journal();
    driver_test::expect_swept(journal, single);
    driver_test::expect_device_put_back(journal, single);
}

TEST_F(ClusterRuleRunTest, a_pressure_run_on_a_tree_that_does_not_add_up_is_refused_as_a_failed_discovery)
{
    // cpu4's sibling list leaves cpu4 out: its cluster would be CPU 1 alone.
    std::vector<topology_test::cpu_node> cpus = topology_test::package(0, 3, "0\n", "0-3\n") +
                                                topology_test::package(4, 6, "1\n", "1\n") +
                                                topology_test::package(7, 7, "2\n", "7\n");
    topology_test::cpu_tree tree(cpus);
    ASSERT_TRUE(rig::load(tree.path())) << rig::last_error();
    ASSERT_TRUE(rig::journal_clear());
    child_process child = command({"1", "x", "y", "1"});
    child_result result = wait_child(child, kRunLimitS);
    EXPECT_TRUE(exited_with(result, 255)) << result.output;
    const std::vector<std::string> lines = run_lines(result.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[main]cci pressure test fail!");
    EXPECT_EQ(lines_with(result.output, "[cci_inner]"),
              (std::vector<std::string>{"[L2Cache][E][cci_inner][#]topology discovery failed at cpu4, not started"}));
    EXPECT_TRUE(pins().empty());
    EXPECT_TRUE(rig::journal().empty());
}

} // namespace

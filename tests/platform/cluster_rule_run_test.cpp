// Pressure runs of the cohprobe command on boards whose clusters come from each of discovery's
// rules, inside the rig: the pairs the probe saw pinned, the sweep of each cluster and the device
// put back; and the refusal of a tree that does not add up.
#include "common/board_files.h"
#include "driver/driver_support.h"
#include "rig/rig_client.h"
#include "topology_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using driver_test::board;
using driver_test::child_process;
using driver_test::child_result;
using driver_test::exited_with;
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
        use_board(c.b);
        child_process child = command({"1", "x", "y", "1"});
        child_result result = wait_child(child, kRunLimitS);
        EXPECT_TRUE(exited_with(result, 0)) << result.output;
        EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
        std::string discovery;
        for (const std::string &line : lines_with(result.output, "[print_topo_and_cci_info]")) {
            discovery += line + "\n";
        }
        EXPECT_EQ(discovery, cohprobe_test::expected_discovery(c.b.name));
        EXPECT_EQ(pairs_pinned_by(pins(), child.pid), c.pairs);
        auto journal = rig::journal();
        driver_test::expect_swept(journal, c.b);
        driver_test::expect_device_put_back(journal, c.b);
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

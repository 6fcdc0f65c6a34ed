// Idle-state switching and cluster hotplug on the emulated 4 + 3 + 1 board.
#include "common/dvfs_test_support.h"
#include "dvfs/hotplug.h"
#include "dvfs/idle_switch.h"

using cohprobe_test::capture_stdout;
using cohprobe_test::without_line_numbers;
using namespace dvfs_test;

namespace {

// Adds nothing to RigTest; it gives the cases below a suite name of their own.
class IdlePowerTest : public RigTest {};

// Both flags must reach all 8 x 3 nodes, core by core and state by state within a core. The
// comparison is on an ordered list, so a change in the order of writes fails here too.
TEST_F(IdlePowerTest, switch_cpuidle_writes_the_flag_to_24_nodes_cpu0_state0_to_cpu7_state2)
{
    for (int flag : {1, 0}) {
        // Clearing the journal per flag lets each pass be compared with its own 24 writes.
        ASSERT_TRUE(rig::journal_clear());
        // Starting at -1, a value the call must not return, shows that the 0 checked below came
        // from the call.
        int32_t result = -1;
        EXPECT_EQ(capture_stdout([&] { result = cohprobe::switch_cpuidle(flag); }), "");
        EXPECT_EQ(result, 0);
        std::vector<Write> expected;
        for (int cpu = 0; cpu < 8; ++cpu) {
            for (int state = 0; state < 3; ++state) {
                expected.push_back({idle_node(cpu, state), std::to_string(flag)});
            }
        }
        EXPECT_EQ(journal_writes(), expected) << "flag " << flag;
    }
}

TEST_F(IdlePowerTest, switch_cpuidle_with_g_index_1_writes_nothing)
{
    // With this index the switch still answers 0: a kernel without idle states is reported on the
    // output but does not count as a failure.
    g_index = 1;
    for (int flag : {1, 0}) {
        int32_t result = -1;
        std::string out = capture_stdout([&] { result = cohprobe::switch_cpuidle(flag); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][switch_cpuidle][#]kel do not hava cpuidle\n");
    }
    // The journal is not cleared between the two flags, so this one check covers both calls.
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(IdlePowerTest, switch_cpuidle_with_a_flag_longer_than_one_character_writes_nothing)
{
    // Both values take two characters in decimal, "10" and "-1", so each must be turned down
    // before the first node is written. The second also shows that a sign counts as a character.
    for (int flag : {10, -1}) {
        int32_t result = 0;
        std::string out = capture_stdout([&] { result = cohprobe::switch_cpuidle(flag); });
        EXPECT_EQ(result, -1) << flag;
        EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][switch_cpuidle][#]snprintf err = -1\n");
    }
    EXPECT_TRUE(rig::journal().empty());
}

// Either way the switch writes every other node: a missing state is no refused write.
void expect_switch_passes_over_cpu5_state2(int32_t flag)
{
    // The node is taken away rather than made to fail, so the switch meets a path that does not
    // exist. That gives one message from write_node and leaves the result at 0.
    ASSERT_TRUE(rig::remove_node(idle_node(5, 2)));
    int32_t result = -1;
    std::string out = capture_stdout([&] { result = cohprobe::switch_cpuidle(flag); });
    EXPECT_EQ(result, 0) << "a missing state is no refused write";
    EXPECT_EQ(without_line_numbers(out),
              "[L2Cache][E][write_node][#]invalid file path:/sys/devices/system/cpu/cpu5/cpuidle/state2/disable\n");
    std::vector<Write> expected = idle_writes(kDefaultTopology, flag == 1 ? "1" : "0");
    // The list holds three states per core, so cpu5 state2 sits at index 5 * 3 + 2 = 17. Removing
    // it leaves 23 writes, those of cpu6 and cpu7 among them.
    expected.erase(expected.begin() + 5 * 3 + 2);
    EXPECT_EQ(journal_writes(), expected);
}

TEST_F(IdlePowerTest, switch_cpuidle_goes_on_past_a_core_without_state2)
{
    expect_switch_passes_over_cpu5_state2(1);
}

TEST_F(IdlePowerTest, switch_cpuidle_allowing_goes_on_past_a_core_without_state2)
{
    expect_switch_passes_over_cpu5_state2(0);
}

// Forbidding is all or nothing when a write is refused: the run stops, writes "0" to the nodes
// that already took "1", and returns -1. The missing node earlier in the walk must neither stop
// the run nor appear in what is put back.
TEST_F(IdlePowerTest, switch_cpuidle_forbidding_stops_at_a_refused_state_and_allows_again_those_it_forbade)
{
    ASSERT_TRUE(rig::remove_node(idle_node(1, 2)));
    // The fault hits the write, not the open, so the refused "1" still shows up in the journal.
    // EBUSY is the errno 16 in the expected message.
    ASSERT_TRUE(rig::fault("write-error devices/system/cpu/cpu5/cpuidle/state1/disable EBUSY"));
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = cohprobe::switch_cpuidle(1); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out),
              "[L2Cache][E][write_node][#]invalid file path:/sys/devices/system/cpu/cpu1/cpuidle/state2/disable\n"
              "[L2Cache][E][switch_cpuidle][#]write of 1 to /sys/devices/system/cpu/cpu5/cpuidle/state1/disable "
              "refused, errno 16; the run ends here, what it changed is put back\n");
    // cpu0 state0 to cpu5 state0 took "1" (but the missing cpu1 state2); the refused node is the
    // last "1" written, and nothing after it is touched.
    std::vector<Write> forbidden = idle_writes(kDefaultTopology, "1");
    // Keeps indexes 0 to 16, where 16 = 5 * 3 + 1 is the refused cpu5 state1.
    forbidden.resize(5 * 3 + 2);
    // Drops the missing cpu1 state2 at index 5. The cut to 17 must come first, because erasing
    // shifts the later entries down by one.
    forbidden.erase(forbidden.begin() + 1 * 3 + 2);
    std::vector<Write> expected = forbidden;
    // Without the refused write at the end, 15 nodes are left that really took "1"; only these are
    // to be put back.
    expected.pop_back();
    std::vector<Write> allowed = expected;
    // The same nodes in the same forward order, now with "0": putting back does not walk in
    // reverse.
    for (Write &write : allowed) {
        write.bytes = "0";
    }
    // The full journal is 15 writes of "1", the refused "1", then 15 writes of "0", 31 entries in
    // all.
    expected.push_back(forbidden.back());
    append(expected, allowed);
    EXPECT_EQ(journal_writes(), expected);
    // The journal shows what was sent; reading the nodes back shows that they ended up allowed.
    for (const Write &write : allowed) {
        EXPECT_EQ(rig::read_node(write.path), "0\n") << write.path;
    }
}

// Unlike forbidding, allowing does not stop or put anything back: it tries each remaining node, so
// as few as possible stay forbidden, and reports the failure only in its result.
TEST_F(IdlePowerTest, switch_cpuidle_allowing_goes_on_past_refused_states_and_fails)
{
    ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpu[45]/cpuidle/state0/disable"));
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = cohprobe::switch_cpuidle(0); });
    EXPECT_EQ(result, -1);
    std::string expected_out;
    // Each refused node gives two lines, one from write_node and one from switch_cpuidle, and cpu4
    // is reported before cpu5 because the cores are walked in order.
    for (int cpu : {4, 5}) {
        std::string node = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpuidle/state0/disable";
        expected_out += "[L2Cache][E][write_node][#]node " + node +
                        " open fail errno 13\n"
                        "[L2Cache][E][switch_cpuidle][#]write of 0 to " +
                        node + " refused, errno 13; once the cluster is back, run cohprobe 1 0 0 0\n";
    }
    EXPECT_EQ(without_line_numbers(out), expected_out);
    // A node that cannot be opened for writing never sees a write; every other node is written.
    std::vector<Write> expected = idle_writes(kDefaultTopology, "0");
    // The higher index goes first: 15 is cpu5 state0 and 12 is cpu4 state0. Erasing 12 first would
    // move cpu5 state0 to 14, and the second erase would hit the wrong entry.
    expected.erase(expected.begin() + 5 * 3);
    expected.erase(expected.begin() + 4 * 3);
    EXPECT_EQ(journal_writes(), expected);
}

TEST_F(IdlePowerTest, present_cluster_with_no_cores_is_skipped_by_both_operations)
{
    // Only the count is zeroed; has_cluster is left alone, so the cluster still counts as present.
    // The big core must still be addressed as cpu7, not as cpu4, which gives 5 * 3 = 15 writes.
    g_cpu_topo_config.core_num[1] = 0;
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(cohprobe::switch_cpuidle(1), 0); }), "");
    std::vector<Write> expected;
    for (int cpu : {0, 1, 2, 3, 7}) {
        for (int state = 0; state < 3; ++state) {
            expected.push_back({idle_node(cpu, state), "1"});
        }
    }
    EXPECT_EQ(journal_writes(), expected);

    // Drops the idle writes above, so that the empty journal below speaks for the power switch
    // alone.
    ASSERT_TRUE(rig::journal_clear());
    // Powering down a cluster of no cores is a success with nothing to do, not an error.
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(cpu_cluster_power_ctrl(1, 0), 0); }), "");
    EXPECT_TRUE(rig::journal().empty());
}

// One power switch and the core ids it must write, in the order of the writes.
struct PowerCase {
    uint32_t cluster;
    uint32_t power;
    std::vector<int> cpus;
};

class PowerTest : public RigTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerTest, cpu_cluster_power_ctrl_switches_every_core_of_the_cluster_in_order)
{
    const PowerCase &c = GetParam();
    int32_t result = -1;
    EXPECT_EQ(capture_stdout([&] { result = cpu_cluster_power_ctrl(c.cluster, c.power); }), "");
    EXPECT_EQ(result, 0);
    std::vector<Write> expected;
    for (int cpu : c.cpus) {
        expected.push_back({online_node(cpu), std::to_string(c.power)});
    }
    EXPECT_EQ(journal_writes(), expected);
}

// The suffix names each case by its parameters, such as cluster1_down. Test names must be unique
// within the suite, so a new row needs a cluster and power pair not used yet.
INSTANTIATE_TEST_SUITE_P(Cases, PowerTest,
                         ::testing::Values(PowerCase{1, 0, {4, 5, 6}}, PowerCase{1, 1, {4, 5, 6}}, PowerCase{2, 0, {7}},
                                           PowerCase{2, 1, {7}}),
                         [](const auto &info) {
                             return "cluster" + std::to_string(info.param.cluster) +
                                    (info.param.power == 1 ? "_up" : "_down");
                         });

TEST_F(IdlePowerTest, cpu_cluster_power_ctrl_refuses_bad_arguments_and_absent_clusters)
{
    // Each row breaks one rule: cluster id out of range, power other than 0 or 1, the largest
    // uint32_t, which must be printed unsigned and not pass as -1, and a valid id whose cluster is
    // marked absent.
    struct Case {
        uint32_t cluster;
        uint32_t power;
        bool mid_present;
        const char *out;
    } cases[] = {
        {3, 0, true, "[L2Cache][E][cpu_cluster_power_ctrl][#]para is invalid:clusterid:3 power_ctrl:0\n"},
        {0, 2, true, "[L2Cache][E][cpu_cluster_power_ctrl][#]para is invalid:clusterid:0 power_ctrl:2\n"},
        {4294967295u, 1, true,
         "[L2Cache][E][cpu_cluster_power_ctrl][#]para is invalid:clusterid:4294967295 power_ctrl:1\n"},
        {1, 1, false, "[L2Cache][E][cpu_cluster_power_ctrl][#]cluster1 is not exist\n"},
    };
    for (const Case &c : cases) {
        // Set in each pass, so that no row depends on what the row before it left.
        g_cpu_topo_config.has_cluster[1] = c.mid_present ? 1 : 0;
        int32_t result = 0;
        std::string out = capture_stdout([&] { result = cpu_cluster_power_ctrl(c.cluster, c.power); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(without_line_numbers(out), c.out);
    }
    EXPECT_TRUE(rig::journal().empty());
}

// A core that fails ends the walk over its cluster, and each level adds its own message, from
// write_node up to cpu_cluster_power_ctrl. Cores switched before the failure keep their new state:
// cpu4 stays written when cpu5 is refused.
TEST_F(IdlePowerTest, failed_online_write_stops_the_cluster_with_the_core_chain)
{
    struct Case {
        const char *name;
        uint32_t cluster;
        uint32_t power;
        int failing_cpu;
        bool remove; // the node is missing, or else refused
        std::vector<int> written;
        std::string out;
    } cases[] = {
        {"missing_cpu0_online",
         0,
         0,
         0,
         true,
         {},
         "[L2Cache][E][write_node][#]invalid file path:/sys/devices/system/cpu/cpu0/online\n"
         "[L2Cache][E][cpu_core_power_ctrl][#]write node fail\n"
         "[L2Cache][E][cpu_cluster_power_ctrl][#]core0 power down fail\n"},
        {"refused_cpu5_online",
         1,
         1,
         5,
         false,
         {4},
         "[L2Cache][E][write_node][#]node /sys/devices/system/cpu/cpu5/online open fail errno 13\n"
         "[L2Cache][E][cpu_core_power_ctrl][#]write of 1 to /sys/devices/system/cpu/cpu5/online refused, errno 13\n"
         "[L2Cache][E][cpu_core_power_ctrl][#]write node fail\n"
         "[L2Cache][E][cpu_cluster_power_ctrl][#]core5 power up fail\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows change the board by removing a node or adding a fault, so each one starts from
        // a fresh fixture with no faults.
        ASSERT_TRUE(rig::load_fixture(kBoard));
        ASSERT_TRUE(rig::clear_faults());
        if (c.remove) {
            ASSERT_TRUE(rig::remove_node(online_node(c.failing_cpu)));
        } else {
            // A readonly node fails at the open with errno 13. Unlike a missing node, it makes
            // cpu_core_power_ctrl add a line that names the value and the path.
            ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpu" + std::to_string(c.failing_cpu) + "/online"));
        }
        ASSERT_TRUE(rig::journal_clear());
        int32_t result = 0;
        std::string out = capture_stdout([&] { result = cpu_cluster_power_ctrl(c.cluster, c.power); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(without_line_numbers(out), c.out);
        std::vector<Write> landed;
        for (const auto &entry : rig::journal()) {
            // Only writes that took effect are compared, so an attempt journaled with another
            // status cannot pass for a switched core.
            if (entry.status == "ok") {
                landed.push_back({entry.path, entry.bytes});
            }
        }
        std::vector<Write> expected;
        for (int cpu : c.written) {
            expected.push_back({online_node(cpu), std::to_string(c.power)});
        }
        EXPECT_EQ(landed, expected) << "cores after the failing one are not touched";
    }
}

TEST_F(IdlePowerTest, core_id_beyond_the_total_core_count_fails_the_cluster)
{
    // Clusters of 4 and 1 cores: 5 cores in all, so the big cluster's core 7 is out of range.
    g_cpu_topo_config.has_cluster[1] = 0;
    // The count must be zeroed as well as the flag: with 3 cores left here the total would stay 8
    // and core 7 would pass the check.
    g_cpu_topo_config.core_num[1] = 0;
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = cpu_cluster_power_ctrl(2, 1); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][cpu_core_power_ctrl][#]para is invalid:coreid:7 power_ctrl:1\n"
                                         "[L2Cache][E][cpu_cluster_power_ctrl][#]core7 power up fail\n");
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(IdlePowerTest, core_id_equal_to_the_total_core_count_is_refused_before_any_write)
{
    // Clusters of 4 and 1 cores, the big one placed at core 5: 5 cores in all, so core 5 is one
    // past the last, although the board has a cpu5 whose online node would take the write.
    g_cpu_topo_config.has_cluster[1] = 0;
    g_cpu_topo_config.core_num[1] = 0;
    g_cpu_topo_config.coreid_start[2] = 5;
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = cpu_cluster_power_ctrl(2, 0); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_line_numbers(out), "[L2Cache][E][cpu_core_power_ctrl][#]para is invalid:coreid:5 power_ctrl:0\n"
                                         "[L2Cache][E][cpu_cluster_power_ctrl][#]core5 power down fail\n");
    EXPECT_TRUE(rig::journal().empty());
}

// ---- the core-id check counts every cluster slot ------------------------------------------------

TEST_F(IdlePowerTest, core_id_check_counts_the_cores_of_absent_clusters_too)
{
    // The mid cluster is marked absent but keeps its 3 cores: 4 + 3 + 1 = 8 cores in all, so the
    // big cluster's core 7 is in range. Counting only present clusters would give 5 and refuse it.
    g_cpu_topo_config.has_cluster[1] = 0;
    // Power down and power up share the core-id check, so both are tried.
    for (uint32_t power : {0u, 1u}) {
        ASSERT_TRUE(rig::journal_clear());
        int32_t result = -1;
        EXPECT_EQ(capture_stdout([&] { result = cpu_cluster_power_ctrl(2, power); }), "") << power;
        EXPECT_EQ(result, 0) << power;
        EXPECT_EQ(journal_writes(), (std::vector<Write>{{online_node(7), std::to_string(power)}})) << power;
    }
}

} // namespace

// Topology discovery from the emulated sysfs: the scan and the rules that group the CPUs into
// clusters. Discovery scans once per process, so every case runs it in a child of its own on a
// small CPU tree built for that case.
#include "common/board_files.h"
#include "platform/topology_discovery.h"
#include "topology_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using cohprobe_test::capture_stdout;
using cohprobe_test::split_lines;
using topology_test::cluster;
using topology_test::cpu_node;
using topology_test::cpu_tree;
using topology_test::discovered;
using topology_test::expect_fails_with;
using topology_test::in_child;
using topology_test::kBuiltIn;
using topology_test::line;
using topology_test::normalised;
using topology_test::package;
using topology_test::package_id_path;
using topology_test::printed_record;
using topology_test::RecordGuard;
using topology_test::rule_line;
using topology_test::siblings_path;
using topology_test::topology_node_path;
using topology_test::wire;
using topology_test::with_clusters;
using topology_test::with_pairs;
using topology_test::with_policies;

namespace {

constexpr char kCpuRoot[] = "/sys/devices/system/cpu/";

// What one call of update_topo_config did.
struct call_result {
    int32_t result = -2;
    std::string out;
    cpu_topo_config record{};
    int32_t failed_cpu = -2;
    cohprobe::topology_node failed_node = cohprobe::topology_node::none;
};

// What two calls of update_topo_config in one fresh process did.
struct discovery {
    call_result first;
    call_result again;
    pid_t pid = 0;
};

// Runs update_topo_config twice in a child on the tree the rig holds now: prepare runs before the
// first call, between runs between the two.
discovery discover(
    const std::function<void()> &prepare = [] {}, const std::function<void()> &between = [] {})
{
    discovery d;
    wire back = in_child(
        [&](wire &out) {
            const auto call = [&out] {
                cohprobe::discovery_result result{};
                std::string text = capture_stdout([&] { result = cohprobe::discover_topology(); });
                out.put(result.status);
                out.put_text(text);
                out.put(g_cpu_topo_config);
                out.put(result.failed_cpu);
                out.put(result.failed_node);
            };
            prepare();
            call();
            between();
            call();
        },
        &d.pid);
    for (call_result *call : {&d.first, &d.again}) {
        call->result = back.get<int32_t>();
        call->out = back.get_text();
        call->record = back.get<cpu_topo_config>();
        call->failed_cpu = back.get<int32_t>();
        call->failed_node = back.get<cohprobe::topology_node>();
    }
    EXPECT_TRUE(back.complete()) << "the child did not report back in full";
    return d;
}

// Discovers the tree of cpus as discover does, with the rig fault rule fault in force from the
// first call when one is given.
void discover_tree(
    discovery &d, const std::vector<cpu_node> &cpus, const char *fault = nullptr,
    const std::function<void()> &prepare = [] {}, const std::function<void()> &between = [] {})
{
    cpu_tree tree(cpus);
    ASSERT_TRUE(rig::load(tree.path())) << rig::last_error();
    if (fault != nullptr) {
        ASSERT_TRUE(rig::fault(fault)) << rig::last_error();
    }
    d = discover(prepare, between);
}

// The call succeeded, and recorded and printed expected.
void expect_recorded(const call_result &call, const cpu_topo_config &expected, const std::string &rule = "")
{
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.record, expected);
    EXPECT_EQ(normalised(call.out),
              (rule.empty() ? topology_test::package_rule_line(expected) : rule_line(rule)) + printed_record(expected));
}

// Replaces the device with a sysfs root that has no CPU at all: any read of the CPU topology after
// this fails and reports, and a scan ends at once with its no-CPU report. Called in a child, which
// ends with a failing status when the rig refuses.
void load_in_child(const cpu_tree &tree)
{
    if (!rig::load(tree.path())) {
        _exit(4);
    }
}

// CPUs 0-3 in package 0, 4-6 in package 1, 7 in package 2, as sysfs prints them.
std::vector<cpu_node> four_three_one()
{
    return package(0, 3, "0\n", "0-3\n") + package(4, 6, "1\n", "4-6\n") + package(7, 7, "2\n", "7\n");
}

// four_three_one with one file of one CPU changed (a null text removes the file).
std::vector<cpu_node> four_three_one_with(int cpu, bool package_file, const char *text)
{
    std::vector<cpu_node> cpus = four_three_one();
    (package_file ? cpus[cpu].package_id : cpus[cpu].siblings) = text;
    return cpus;
}

class TopologyDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)rig::require_inside_or_die();
        ASSERT_TRUE(rig::clear_faults()) << rig::last_error();
    }
    void TearDown() override { (void)rig::load_fixture("phone_4_3_1"); }
    RecordGuard guard_;
};

struct layout_case {
    const char *name;
    std::vector<cpu_node> cpus;
    cpu_topo_config expected;
    // The rule line's text after "clusters by "; empty for the packages' rule.
    std::string rule = "";
};

// Discovers the case's tree in a fresh process, then again with the CPUs gone.
void expect_discovered_once(const layout_case &c)
{
    SCOPED_TRACE(c.name);
    const cpu_tree no_cpus(std::vector<cpu_node>{});
    discovery d;
    ASSERT_NO_FATAL_FAILURE(discover_tree(
        d, c.cpus, nullptr, [] {}, [&] { load_in_child(no_cpus); }));
    expect_recorded(d.first, c.expected, c.rule);
    EXPECT_EQ(d.first.failed_cpu, -1);
    // Discovered once per process: with the CPUs gone, the second call still reads nothing
    // (a read or a scan would report) and prints nothing.
    EXPECT_EQ(d.again.result, 0);
    EXPECT_EQ(d.again.out, "");
    EXPECT_EQ(d.again.record, c.expected);
}

TEST_F(TopologyDiscoveryTest, layouts_are_recorded_with_their_cci_pairs_and_printed)
{
    const layout_case cases[] = {
        {"4 + 4: the second cluster takes the big slot", package(0, 3, "0\n", "0-3\n") + package(4, 7, "1\n", "4-7\n"),
         discovered({1, 0, 4}, {0, 0, 0}, {1, 4, 4}, {{0, 4}})},
        {"4 + 3 + 1", four_three_one(), discovered({1, 0, 4}, {1, 4, 3}, {1, 7, 1}, {{0, 4}, {4, 7}, {7, 0}})},
        {"single cluster: first and last CPU", package(0, 7, "0\n", "0-7\n"),
         discovered({1, 0, 8}, {0, 0, 0}, {0, 0, 0}, {{0, 7}})},
        {"packages 1 and 2 only", package(0, 3, "1\n", "0-3\n") + package(4, 7, "2\n", "4-7\n"),
         discovered({0, 0, 0}, {1, 0, 4}, {1, 4, 4}, {{0, 4}})},
        {"everything in package 1: moved to big, paired with the absent little's CPU 0", package(0, 7, "1\n", "0-7\n"),
         discovered({0, 0, 0}, {0, 0, 0}, {1, 0, 8}, {{0, 0}})},
        {"only the first range of a sibling list counts",
         package(0, 3, "0\n", "0-3,8-11\n") + package(4, 7, "1\n", "4-7,12-15\n"),
         discovered({1, 0, 4}, {0, 0, 0}, {1, 4, 4}, {{0, 4}})},
        {"interleaved siblings \"0,2\" give one CPU per cluster",
         std::vector<cpu_node>{{0, "0\n", "0,2\n"}, {1, "1\n", "1,3\n"}, {2, "0\n", "0,2\n"}, {3, "1\n", "1,3\n"}},
         discovered({1, 0, 1}, {0, 0, 0}, {1, 1, 1}, {{0, 1}})},
        {"a single-CPU big cluster listed as \"7\"", package(0, 6, "0\n", "0-6\n") + package(7, 7, "2\n", "7\n"),
         discovered({1, 0, 7}, {0, 0, 0}, {1, 7, 1}, {{0, 7}})},
        {"a gap at cpu4 ends the scan", package(0, 3, "0\n", "0-3\n") + package(5, 5, "1\n", "5\n"),
         discovered({1, 0, 4}, {0, 0, 0}, {0, 0, 0}, {{0, 3}})},
    };
    for (const layout_case &c : cases) {
        expect_discovered_once(c);
    }
}

TEST_F(TopologyDiscoveryTest, board_4_3_1_prints_its_clusters_and_three_pairs)
{
    ASSERT_TRUE(rig::load_fixture("phone_4_3_1"));
    discovery d = discover();
    EXPECT_EQ(d.first.result, 0);
    EXPECT_EQ(normalised(d.first.out), cohprobe_test::expected_discovery("phone_4_3_1"));
}

TEST_F(TopologyDiscoveryTest, only_the_first_cpu_met_of_each_cluster_has_its_sibling_list_read)
{
    // Only cpu0, cpu4 and cpu7 have a sibling list; reading any other would fail discovery.
    std::vector<cpu_node> cpus = four_three_one();
    for (cpu_node &node : cpus) {
        if (node.cpu != 0 && node.cpu != 4 && node.cpu != 7) {
            node.siblings = nullptr;
        }
    }
    discovery d;
    ASSERT_NO_FATAL_FAILURE(discover_tree(d, cpus));
    expect_recorded(d.first, discovered({1, 0, 4}, {1, 4, 3}, {1, 7, 1}, {{0, 4}, {4, 7}, {7, 0}}));
}

TEST_F(TopologyDiscoveryTest, every_cpu_has_its_package_id_read)
{
    // cpu6 says it belongs to package 2 with siblings "6-7": had its id not been read, the big
    // cluster would be missing.
    discovery d;
    ASSERT_NO_FATAL_FAILURE(discover_tree(d, package(0, 3, "0\n", "0-3\n") + package(4, 5, "1\n", "4-5\n") +
                                                 package(6, 7, "2\n", "6-7\n")));
    EXPECT_EQ(d.first.result, 0);
    EXPECT_EQ(d.first.record, discovered({1, 0, 4}, {1, 4, 2}, {1, 6, 2}, {{0, 4}, {4, 6}, {6, 0}}));
}

TEST_F(TopologyDiscoveryTest, cpus_above_a_gap_are_never_visited)
{
    // cpu5 to cpu7 lie behind the gap; their files would fail discovery if they were read.
    discovery d;
    ASSERT_NO_FATAL_FAILURE(discover_tree(d, package(0, 3, "0\n", "0-3\n") + package(5, 7, "package\n", nullptr)));
    expect_recorded(d.first, discovered({1, 0, 4}, {0, 0, 0}, {0, 0, 0}, {{0, 3}}));
}

TEST_F(TopologyDiscoveryTest, kel_flag_1_leaves_the_record_and_the_once_per_process_state_alone)
{
    discovery d;
    ASSERT_NO_FATAL_FAILURE(discover_tree(
        d, package(0, 3, "0\n", "0-3\n") + package(4, 7, "1\n", "4-7\n"), nullptr, [] { g_kel_flag = 1; },
        [] { g_kel_flag = 0; }));
    // A scan of this tree would have printed the record; nothing was printed.
    EXPECT_EQ(d.first.result, 0);
    EXPECT_EQ(d.first.out, "");
    EXPECT_EQ(d.first.record, kBuiltIn);
    // The kel path did not mark the topology as discovered, so the next call scans.
    expect_recorded(d.again, discovered({1, 0, 4}, {0, 0, 0}, {1, 4, 4}, {{0, 4}}));
}
TEST_F(TopologyDiscoveryTest, kel_flag_values_other_than_1_leave_discovery_as_it_is)
{
    for (int32_t flag : {2, -1, INT32_MIN}) {
        SCOPED_TRACE(flag);
        discovery d;
        ASSERT_NO_FATAL_FAILURE(discover_tree(d, package(0, 3, "0\n", "0-3\n") + package(4, 7, "1\n", "4-7\n"), nullptr,
                                              [flag] { g_kel_flag = flag; }));
        // Only 1 hands discovery to the platform's hook: the tree is scanned, recorded and
        // printed, and the second call finds it discovered.
        expect_recorded(d.first, discovered({1, 0, 4}, {0, 0, 0}, {1, 4, 4}, {{0, 4}}));
        EXPECT_EQ(d.again.result, 0);
        EXPECT_EQ(d.again.out, "");
    }
}

// A discovery that fails part-way on a tree, and what repairs the tree for the next call.
struct failure_case {
    const char *name;
    std::vector<cpu_node> cpus;
    const char *fault;       // rig fault rule, cleared before the second call; or null
    std::string repair_path; // node set to repair_text before the second call; or empty
    const char *repair_text;
};

// Discovers the case's tree; the first call fails, and the second runs on the repaired tree.
void discover_then_repair(discovery &d, const failure_case &c)
{
    discover_tree(
        d, c.cpus, c.fault, [] {},
        [&] {
            (void)rig::clear_faults();
            if (!c.repair_path.empty()) {
                (void)rig::set_node(c.repair_path, c.repair_text);
            }
        });
}

// The first call failed with expected_out (normalised), leaving expected; the second, on the
// repaired tree, scanned from cpu0 again and recorded repaired.
void expect_failed_then_recorded(const discovery &d, const std::string &expected_out, const cpu_topo_config &expected,
                                 const cpu_topo_config &repaired, const std::string &repaired_rule = "")
{
    EXPECT_EQ(d.first.result, -1);
    EXPECT_EQ(normalised(d.first.out), expected_out);
    EXPECT_EQ(d.first.record, expected);
    expect_recorded(d.again, repaired, repaired_rule);
    EXPECT_EQ(d.again.failed_cpu, -1);
}

// A package-id discovery that fails part-way, and what it reports and leaves.
struct package_failure_case {
    failure_case tree;
    std::string expected_out; // normalised
    cpu_topo_config expected; // cluster part up to the failing CPU, pair part untouched
};

TEST_F(TopologyDiscoveryTest, failed_discovery_reports_at_every_level_keeps_the_pairs_and_scans_again)
{
    const cpu_topo_config little_and_mid = with_clusters({1, 0, 4}, {1, 4, 3}, {0, 0, 0});
    const cpu_topo_config little_only = with_clusters({1, 0, 4}, {0, 0, 0}, {0, 0, 0});
    const std::string pkg5 = package_id_path(5);
    const std::string chain5 = line("phase_topology", "[phase_topology]Failed to get_cluster_id, cpuid:5") +
                               line("update_topo_config", "[update_topo_config]Failed to phase_topology, cpuid:5");
    const package_failure_case cases[] = {
        {{"unreadable package id", four_three_one(), "read-error devices/system/cpu/cpu5/topology/physical_package_id",
          "", nullptr},
         line("read_node", "node " + pkg5 + " read fail err -1") +
             line("get_cluster_id", "[get_cluster_id]Failed to read_file:" + pkg5) + chain5,
         little_and_mid},
        {{"missing package id", four_three_one_with(5, true, nullptr), nullptr, pkg5, "1\n"},
         line("read_node", "invalid file path:" + pkg5) +
             line("get_cluster_id", "[get_cluster_id]Failed to read_file:" + pkg5) + chain5,
         little_and_mid},
        {{"empty package id", four_three_one_with(5, true, ""), nullptr, pkg5, "1\n"},
         line("get_cluster_id", "[get_cluster_id]Failed to read_file:" + pkg5) + chain5,
         little_and_mid},
        {{"package id that is no number", four_three_one_with(5, true, "mid\n"), nullptr, pkg5, "1\n"},
         line("get_cluster_id", "[get_cluster_id]sscanf_s err, ret = 0") + chain5,
         little_and_mid},
        {{"missing sibling list of a cluster's first CPU", four_three_one_with(4, false, nullptr), nullptr,
          siblings_path(4), "4-6\n"},
         line("read_node", "invalid file path:" + siblings_path(4)) +
             line("get_core_info", "[get_core_info]Failed to read_file:" + siblings_path(4)) +
             line("phase_topology", "[phase_topology]Failed to get_core_info, cpuid:4") +
             line("update_topo_config", "[update_topo_config]Failed to phase_topology, cpuid:4"),
         little_only},
        {{"sibling list that is no number", four_three_one_with(4, false, "none\n"), nullptr, siblings_path(4),
          "4-6\n"},
         line("get_core_info", "[=]sscanf_s err, ret = 0") +
             line("phase_topology", "[phase_topology]Failed to get_core_info, cpuid:4") +
             line("update_topo_config", "[update_topo_config]Failed to phase_topology, cpuid:4"),
         little_only},
        // The record has slots for packages 0 to 2 only; cluster_id 3 would land on cci_pair_num.
        {{"package id 3", four_three_one_with(7, true, "3\n"), nullptr, package_id_path(7), "2\n"},
         line("phase_topology", "[phase_topology]invalid cluster id 3, cpuid:7") +
             line("update_topo_config", "[update_topo_config]Failed to phase_topology, cpuid:7"),
         little_and_mid},
        {{"package id -1", four_three_one_with(4, true, "-1\n"), nullptr, package_id_path(4), "1\n"},
         line("phase_topology", "[phase_topology]invalid cluster id -1, cpuid:4") +
             line("update_topo_config", "[update_topo_config]Failed to phase_topology, cpuid:4"),
         little_only},
    };
    const cpu_topo_config full = discovered({1, 0, 4}, {1, 4, 3}, {1, 7, 1}, {{0, 4}, {4, 7}, {7, 0}});
    for (const package_failure_case &c : cases) {
        SCOPED_TRACE(c.tree.name);
        discovery d;
        ASSERT_NO_FATAL_FAILURE(discover_then_repair(d, c.tree));
        // Not discovered: the next call scans from cpu0 again and, on a sound tree, succeeds.
        expect_failed_then_recorded(d, c.expected_out, c.expected, full);
        EXPECT_NE(d.first.failed_cpu, -1);
    }
}

TEST_F(TopologyDiscoveryTest, failure_chain_reaches_the_platform_log_in_order_with_each_unit)
{
    ASSERT_TRUE(rig::log_clear()) << rig::last_error();
    // The fault stays for the second call, so the process reports the same chain twice.
    discovery d;
    ASSERT_NO_FATAL_FAILURE(
        discover_tree(d, four_three_one(), "read-error devices/system/cpu/cpu5/topology/physical_package_id"));
    ASSERT_EQ(d.first.result, -1);
    ASSERT_EQ(d.again.result, -1);
    std::vector<std::string> lines = split_lines(d.first.out);
    for (const std::string &again : split_lines(d.again.out)) {
        lines.push_back(again);
    }
    ASSERT_EQ(lines.size(), 8u);

    std::vector<rig::LogRecord> records;
    for (const rig::LogRecord &record : rig::log_records()) {
        if (record.pid == d.pid) {
            records.push_back(record);
        }
    }
    ASSERT_EQ(records.size(), 8u);
    const char *units[] = {"node", "platform", "platform", "platform"};
    const char *tags[] = {"read_node", "get_cluster_id", "phase_topology", "update_topo_config"};
    for (size_t i = 0; i < records.size(); ++i) {
        std::string source_line = lines[i].substr(lines[i].find("][", strlen("[L2Cache][E][")) + 2);
        source_line = source_line.substr(0, source_line.find(']'));
        EXPECT_EQ(records[i].message,
                  std::string("[") + units[i % 4] + ":" + tags[i % 4] + ":" + source_line + "] " + lines[i] + "\n\n")
            << i;
        EXPECT_EQ(records[i].fields.at("tag"), "L2Cache");
        EXPECT_EQ(records[i].fields.at("level"), "6");
    }
    EXPECT_EQ(records[3].fields.at("format"),
              "[%{public}s:%{public}s:%{public}d] [L2Cache][E][%s][%d][%s]Failed to phase_topology, cpuid:%d\n\n");
}

TEST_F(TopologyDiscoveryTest, no_cpu_directory_at_all_fails_and_stores_no_pair)
{
    const auto prepare = [] {
        g_cpu_topo_config.cci_pair_num = 2;
        g_cpu_topo_config.cci_pair_x[0] = 9;
        g_cpu_topo_config.cci_pair_y[0] = 8;
        g_cpu_topo_config.cci_pair_x[1] = 7;
        g_cpu_topo_config.cci_pair_y[1] = 6;
    };
    discovery d;
    ASSERT_NO_FATAL_FAILURE(discover_tree(d, std::vector<cpu_node>{}, nullptr, prepare));
    const cpu_topo_config expected = discovered({0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {{9, 8}, {7, 6}});
    const std::string report =
        line("update_topo_config", "[update_topo_config]no cpu found, missing:/sys/devices/system/cpu/cpu0");
    for (const call_result *call : {&d.first, &d.again}) {
        SCOPED_TRACE(call == &d.first ? "first call" : "second call");
        EXPECT_EQ(call->result, -1);
        EXPECT_EQ(normalised(call->out), report);
        EXPECT_EQ(call->record, expected);
    }
    EXPECT_EQ(d.first.failed_cpu, 0);
}

// ---- clusters named by cluster_id ---------------------------------------------------------------

// The 4 + 3 + 1 phone as kernels since 6.0 show it: every CPU in package 0 with siblings 0-7, the
// clusters 0-3, 4-6 and 7 in cluster_id and cluster_cpus_list.
std::vector<cpu_node> phone_clusters()
{
    return cluster(0, 3, "0\n", "0-7\n", "0\n", "0-3\n") + cluster(4, 6, "0\n", "0-7\n", "1\n", "4-6\n") +
           cluster(7, 7, "0\n", "0-7\n", "2\n", "7\n");
}

const cpu_topo_config kPhoneRecord = discovered({1, 0, 4}, {1, 4, 3}, {1, 7, 1}, {{0, 4}, {4, 7}, {7, 0}});
const cpu_topo_config kOneClusterOf8 = discovered({1, 0, 8}, {0, 0, 0}, {0, 0, 0}, {{0, 7}});

TEST_F(TopologyDiscoveryTest, cpus_of_one_package_take_two_or_three_clusters_from_cluster_id_by_first_cpu)
{
    const layout_case cases[] = {
        {"4 + 3 + 1 in one package", phone_clusters(), kPhoneRecord, "cluster_id: 3"},
        {"4 + 4 in one package: the second cluster takes the big slot",
         cluster(0, 3, "0\n", "0-7\n", "0\n", "0-3\n") + cluster(4, 7, "0\n", "0-7\n", "1\n", "4-7\n"),
         discovered({1, 0, 4}, {0, 0, 0}, {1, 4, 4}, {{0, 4}}), "cluster_id: 2"},
        // Ids are only names (table offsets on some firmware): the cluster met first is little.
        {"ids 720, 24 and 0",
         cluster(0, 3, "0\n", "0-7\n", "720\n", "0-3\n") + cluster(4, 5, "0\n", "0-7\n", "24\n", "4-5\n") +
             cluster(6, 7, "0\n", "0-7\n", "0\n", "6-7\n"),
         discovered({1, 0, 4}, {1, 4, 2}, {1, 6, 2}, {{0, 4}, {4, 6}, {6, 0}}), "cluster_id: 3"},
        {"only the first range of a cluster list counts",
         cluster(0, 3, "0\n", "0-7\n", "0\n", "0-3,8-11\n") + cluster(4, 7, "0\n", "0-7\n", "1\n", "4-7,12-15\n"),
         discovered({1, 0, 4}, {0, 0, 0}, {1, 4, 4}, {{0, 4}}), "cluster_id: 2"},
        {"one cluster id: the one cluster stays", cluster(0, 7, "0\n", "0-7\n", "0\n", "0-7\n"), kOneClusterOf8},
        {"cluster id -1, no cluster described: the package's cluster", cluster(0, 7, "0\n", "0-7\n", "-1\n", "0-7\n"),
         kOneClusterOf8},
        {"two sockets of two clusters each: the sockets are the clusters",
         cluster(0, 1, "0\n", "0-3\n", "0\n", "0-1\n") + cluster(2, 3, "0\n", "0-3\n", "1\n", "2-3\n") +
             cluster(4, 5, "1\n", "4-7\n", "0\n", "4-5\n") + cluster(6, 7, "1\n", "4-7\n", "1\n", "6-7\n"),
         discovered({1, 0, 4}, {0, 0, 0}, {1, 4, 4}, {{0, 4}})},
    };
    for (const layout_case &c : cases) {
        expect_discovered_once(c);
    }
}

// The 4 + 3 + 1 phone as Linux 6.1 shows it when the device tree's cpu-map holds all eight CPUs in
// one cluster: one package, one cluster_id, the three frequency domains only in the policies.
std::vector<cpu_node> one_cluster_phone()
{
    return with_policies(cluster(0, 7, "0\n", "0-7\n", "0\n", "0-7\n"), {{0, 3}, {4, 6}, {7, 7}});
}

TEST_F(TopologyDiscoveryTest, one_cluster_split_by_two_or_three_cpufreq_policies_takes_its_clusters_from_the_policies)
{
    std::vector<cpu_node> kernel_without_trailing_blanks = one_cluster_phone();
    for (cpu_node &node : kernel_without_trailing_blanks) {
        node.related_cpus = node.cpu < 4 ? "0 1 2 3\n" : (node.cpu < 7 ? "4,5,6" : "7");
    }
    const layout_case cases[] = {
        {"4 + 3 + 1 in three policies", one_cluster_phone(), kPhoneRecord, "cpufreq policy: 3"},
        {"the same without trailing blanks, or with commas", kernel_without_trailing_blanks, kPhoneRecord,
         "cpufreq policy: 3"},
        {"4 + 4 in two policies: the second takes the big slot",
         with_policies(cluster(0, 7, "0\n", "0-7\n", "0\n", "0-7\n"), {{0, 3}, {4, 7}}),
         discovered({1, 0, 4}, {0, 0, 0}, {1, 4, 4}, {{0, 4}}), "cpufreq policy: 2"},
        // Kernels before 5.16 say nothing of clusters: the policies still split the package.
        {"one package without cluster files, three policies",
         with_policies(package(0, 7, "0\n", "0-7\n"), {{0, 3}, {4, 6}, {7, 7}}), kPhoneRecord, "cpufreq policy: 3"},
        {"cluster id -1 everywhere, three policies",
         with_policies(cluster(0, 7, "0\n", "0-7\n", "-1\n", "0-7\n"), {{0, 3}, {4, 6}, {7, 7}}), kPhoneRecord,
         "cpufreq policy: 3"},
        {"one policy: the one cluster stays", with_policies(cluster(0, 7, "0\n", "0-7\n", "0\n", "0-7\n"), {{0, 7}}),
         kOneClusterOf8},
        {"no cpufreq: the one cluster stays", cluster(0, 7, "0\n", "0-7\n", "0\n", "0-7\n"), kOneClusterOf8},
        // Per-core frequency control, as on servers and x86 machines: no clusters.
        {"a policy per cpu describes no clusters",
         with_policies(cluster(0, 7, "0\n", "0-7\n", "0\n", "0-7\n"),
                       {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}),
         kOneClusterOf8, "physical_package_id: 1, cpufreq policies: 8, more than 4 describe no clusters"},
        {"five policies describe no clusters",
         with_policies(cluster(0, 7, "0\n", "0-7\n", "0\n", "0-7\n"), {{0, 1}, {2, 3}, {4, 4}, {5, 6}, {7, 7}}),
         kOneClusterOf8, "physical_package_id: 1, cpufreq policies: 5, more than 4 describe no clusters"},
        {"cpu0 without a policy among cpus with one",
         [] {
             std::vector<cpu_node> cpus = one_cluster_phone();
             cpus[0].related_cpus.clear();
             return cpus;
         }(),
         kOneClusterOf8, "physical_package_id: 1, cpufreq policy: none on cpu0"},
        {"a cpu without a policy among cpus with one",
         with_policies(cluster(0, 7, "0\n", "0-7\n", "0\n", "0-7\n"), {{0, 3}, {4, 6}}), kOneClusterOf8,
         "physical_package_id: 1, cpufreq policy: none on cpu7"},
    };
    for (const layout_case &c : cases) {
        expect_discovered_once(c);
    }
}

TEST_F(TopologyDiscoveryTest, four_groups_fold_the_two_between_the_first_and_the_last_into_the_mid_cluster)
{
    const layout_case cases[] = {
        {"cpu-map clusters 0 / 1-2 / 3-4 / 5-7",
         cluster(0, 0, "0\n", "0-7\n", "0\n", "0\n") + cluster(1, 2, "0\n", "0-7\n", "1\n", "1-2\n") +
             cluster(3, 4, "0\n", "0-7\n", "2\n", "3-4\n") + cluster(5, 7, "0\n", "0-7\n", "3\n", "5-7\n"),
         discovered({1, 0, 1}, {1, 1, 4}, {1, 5, 3}, {{0, 1}, {1, 5}, {5, 0}}),
         "cluster_id: 4, the two between form the mid cluster, cpus 1-4"},
        {"policies 0-1, 2-4, 5-6, 7 in one cluster",
         with_policies(cluster(0, 7, "0\n", "0-7\n", "0\n", "0-7\n"), {{0, 1}, {2, 4}, {5, 6}, {7, 7}}),
         discovered({1, 0, 2}, {1, 2, 5}, {1, 7, 1}, {{0, 2}, {2, 7}, {7, 0}}),
         "cpufreq policy: 4, the two between form the mid cluster, cpus 2-6"},
    };
    for (const layout_case &c : cases) {
        expect_discovered_once(c);
    }
}

TEST_F(TopologyDiscoveryTest, boards_laid_out_by_current_kernels_print_the_discovery_kept_beside_them)
{
    for (const char *board : {"phone_4_3_1_clusters", "board_2_sockets_2_clusters", "phone_4_3_1_one_cluster",
                              "phone_2_3_2_1_domains", "board_1_2_2_3_clusters"}) {
        SCOPED_TRACE(board);
        ASSERT_TRUE(rig::load_fixture(board)) << rig::last_error();
        discovery d = discover();
        EXPECT_EQ(d.first.result, 0);
        EXPECT_EQ(normalised(d.first.out), cohprobe_test::expected_discovery(board));
    }
}

TEST_F(TopologyDiscoveryTest, the_rule_that_gave_the_clusters_is_known_after_discovery)
{
    struct {
        const char *name;
        std::vector<cpu_node> cpus;
        cohprobe::cluster_rule rule;
    } cases[] = {
        {"packages", four_three_one(), cohprobe::cluster_rule::package_id},
        {"one package, one cluster, one policy", with_policies(cluster(0, 7, "0\n", "0-7\n", "0\n", "0-7\n"), {{0, 7}}),
         cohprobe::cluster_rule::package_id},
        {"cluster ids", phone_clusters(), cohprobe::cluster_rule::cluster_id},
        {"policies", one_cluster_phone(), cohprobe::cluster_rule::cpufreq_policy},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cpu_tree tree(c.cpus);
        ASSERT_TRUE(rig::load(tree.path())) << rig::last_error();
        wire back = in_child([](wire &out) {
            out.put(cohprobe::discovered_cluster_rule());
            (void)capture_stdout([] { (void)update_topo_config(); });
            out.put(cohprobe::discovered_cluster_rule());
        });
        EXPECT_EQ(back.get<cohprobe::cluster_rule>(), cohprobe::cluster_rule::built_in);
        EXPECT_EQ(back.get<cohprobe::cluster_rule>(), c.rule);
        EXPECT_TRUE(back.complete());
    }
}

TEST_F(TopologyDiscoveryTest, every_cpu_has_its_cluster_id_read_and_only_a_clusters_first_cpu_its_list)
{
    // cpu6 names a third cluster "6-7"; the lists of CPUs other than 0, 4 and 6 cannot be read.
    std::vector<cpu_node> cpus = cluster(0, 3, "0\n", "0-7\n", "0\n", "0-3\n") +
                                 cluster(4, 5, "0\n", "0-7\n", "1\n", "4-5\n") +
                                 cluster(6, 7, "0\n", "0-7\n", "2\n", "6-7\n");
    discovery d;
    ASSERT_NO_FATAL_FAILURE(
        discover_tree(d, cpus, "read-error devices/system/cpu/cpu[12357]/topology/cluster_cpus_list"));
    expect_recorded(d.first, discovered({1, 0, 4}, {1, 4, 2}, {1, 6, 2}, {{0, 4}, {4, 6}, {6, 0}}), "cluster_id: 3");
}

// A discovery by cluster_id that fails at one CPU, and what repairs it.
struct cluster_failure_case {
    const char *name;
    std::vector<cpu_node> cpus;
    const char *fault; // rig fault rule, cleared before the second call; or null
    int cpu;           // the CPU whose node is repaired and at which the scan fails
    const char *node;  // topology node set to repair_text before the second call; or null
    const char *repair_text;
    std::string expected_out; // normalised, before the chain's last line
    cpu_topo_config repaired; // what the second call records
    std::string repaired_rule = "cluster_id: 3";
};

TEST_F(TopologyDiscoveryTest, cluster_ids_that_fail_or_name_a_fourth_cluster_fail_discovery_and_keep_the_pairs)
{
    const auto with_cpu4 = [](const char *cluster_id, const char *list) {
        std::vector<cpu_node> cpus = phone_clusters();
        cpus[4].cluster_id = cluster_id;
        cpus[4].cluster_cpus = list;
        return cpus;
    };
    // Four groups fit the record (the two between the first and the last form the mid cluster);
    // servers' firmware reports a cluster for every two cores.
    const std::vector<cpu_node> five_ids =
        cluster(0, 3, "0\n", "0-7\n", "0\n", "0-3\n") + cluster(4, 4, "0\n", "0-7\n", "1\n", "4\n") +
        cluster(5, 5, "0\n", "0-7\n", "2\n", "5\n") + cluster(6, 6, "0\n", "0-7\n", "3\n", "6\n") +
        cluster(7, 7, "0\n", "0-7\n", "4\n", "7\n");
    const cluster_failure_case cases[] = {
        {"a fifth cluster id", five_ids, nullptr, 7, "cluster_id", "3\n",
         line("phase_cluster_id", "[phase_cluster_id]invalid cluster id 4, 5 clusters, more than 4, cpuid:7"),
         discovered({1, 0, 4}, {1, 4, 2}, {1, 6, 1}, {{0, 4}, {4, 6}, {6, 0}}),
         "cluster_id: 4, the two between form the mid cluster, cpus 4-5"},
        {"cluster id that is no number", with_cpu4("mid\n", "4-6\n"), nullptr, 4, "cluster_id", "1\n",
         line("phase_cluster_id", "[phase_cluster_id]sscanf_s err, ret = 0"), kPhoneRecord},
        {"empty cluster id", with_cpu4("", "4-6\n"), nullptr, 4, "cluster_id", "1\n",
         line("phase_cluster_id", "[phase_cluster_id]Failed to read_file:" + topology_node_path(4, "cluster_id")),
         kPhoneRecord},
        {"unreadable cluster list of a cluster's first cpu", phone_clusters(),
         "read-error devices/system/cpu/cpu4/topology/cluster_cpus_list", 4, nullptr, nullptr,
         line("read_node", "node " + topology_node_path(4, "cluster_cpus_list") + " read fail err -1") +
             line("phase_cluster_id",
                  "[phase_cluster_id]Failed to read_file:" + topology_node_path(4, "cluster_cpus_list")),
         kPhoneRecord},
        {"cluster list that is no number", with_cpu4("1\n", "none\n"), nullptr, 4, "cluster_cpus_list", "4-6\n",
         line("phase_cluster_id", "[phase_cluster_id]sscanf_s err, ret = 0"), kPhoneRecord},
    };
    for (const cluster_failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        discovery d;
        ASSERT_NO_FATAL_FAILURE(discover_then_repair(
            d, {c.name, c.cpus, c.fault, c.node != nullptr ? topology_node_path(c.cpu, c.node) : "", c.repair_text}));
        // The package's one cluster, and the pairs the record held before.
        expect_failed_then_recorded(
            d,
            c.expected_out + line("update_topo_config",
                                  "[update_topo_config]Failed to phase_cluster_id, cpuid:" + std::to_string(c.cpu)),
            with_clusters({1, 0, 8}, {0, 0, 0}, {0, 0, 0}), c.repaired, c.repaired_rule);
        EXPECT_EQ(d.first.failed_cpu, c.cpu);
    }
}

// A tree that does not add up, and what discovery says of it.
struct inconsistent_case {
    const char *name;
    std::vector<cpu_node> cpus;
    int cpu;                  // where the scan fails
    std::string expected_out; // normalised
    cohprobe::topology_node node = cohprobe::topology_node::cluster_id;
};

TEST_F(TopologyDiscoveryTest, trees_that_do_not_add_up_are_refused_naming_the_node)
{
    const auto phone_with = [](int cpu, const char *cluster_id, const char *list) {
        std::vector<cpu_node> cpus = phone_clusters();
        cpus[cpu].cluster_id = cluster_id;
        cpus[cpu].cluster_cpus = list;
        return cpus;
    };
    std::vector<cpu_node> without_cpu7_ids = phone_clusters();
    without_cpu7_ids[7].cluster_id = nullptr;
    std::vector<cpu_node> without_cpu0_list = phone_clusters();
    without_cpu0_list[0].cluster_cpus = nullptr;
    std::vector<cpu_node> without_files_from_cpu4 = phone_clusters();
    for (int cpu = 4; cpu < 8; ++cpu) {
        without_files_from_cpu4[cpu].cluster_id = nullptr;
        without_files_from_cpu4[cpu].cluster_cpus = nullptr;
    }
    const std::string long_id(100000, '7');
    std::vector<cpu_node> policy_without_cpu4 = one_cluster_phone();
    policy_without_cpu4[4].related_cpus = "1 \n";
    const auto package_chain = [](int cpu, const std::string &message) {
        return line("phase_topology", "[phase_topology]" + message) +
               line("update_topo_config", "[update_topo_config]Failed to phase_topology, cpuid:" + std::to_string(cpu));
    };
    const auto cluster_chain = [](int cpu, const std::string &message) {
        return line("phase_cluster_id", "[phase_cluster_id]" + message) +
               line("update_topo_config",
                    "[update_topo_config]Failed to phase_cluster_id, cpuid:" + std::to_string(cpu));
    };
    const std::string siblings4 = siblings_path(4);
    const std::string list4 = topology_node_path(4, "cluster_cpus_list");
    const inconsistent_case cases[] = {
        // The list of cpu4 leaves cpu4 out: (0, 1), (1, 7), (7, 0) would be tested, CPUs 4-6 never.
        {"sibling list without its cpu", four_three_one_with(4, false, "1\n"), 4,
         package_chain(4, "first range from 1 to 1 does not hold cpuid:4:" + siblings4),
         cohprobe::topology_node::core_siblings_list},
        {"sibling list of a range before its cpu", four_three_one_with(4, false, "0-3\n"), 4,
         package_chain(4, "first range from 0 to 3 does not hold cpuid:4:" + siblings4),
         cohprobe::topology_node::core_siblings_list},
        {"sibling list from a negative cpu", four_three_one_with(4, false, "-1-6\n"), 4,
         package_chain(4, "first range from -1 to 6 out of the cpu numbers, cpuid:4:" + siblings4),
         cohprobe::topology_node::core_siblings_list},
        {"sibling list past the cpu numbers", four_three_one_with(4, false, "4-1024\n"), 4,
         package_chain(4, "first range from 4 to 1024 out of the cpu numbers, cpuid:4:" + siblings4),
         cohprobe::topology_node::core_siblings_list},
        {"cluster list without its cpu", phone_with(4, "1\n", "1\n"), 4,
         cluster_chain(4, "first range from 1 to 1 does not hold cpuid:4:" + list4),
         cohprobe::topology_node::cluster_cpus_list},
        {"cluster list of cpu -1", phone_with(4, "1\n", "-1\n"), 4,
         cluster_chain(4, "first range from -1 to -1 out of the cpu numbers, cpuid:4:" + list4),
         cohprobe::topology_node::cluster_cpus_list},
        {"cluster id -1 on one cpu", phone_with(5, "-1\n", "4-6\n"), 5,
         cluster_chain(5, "cluster id -1 on some cpus only:" + topology_node_path(5, "cluster_id"))},
        {"cluster id -1 from cpu4 on",
         cluster(0, 3, "0\n", "0-7\n", "0\n", "0-3\n") + cluster(4, 7, "0\n", "0-7\n", "-1\n", "4-7\n"), 4,
         cluster_chain(4, "cluster id -1 on some cpus only:" + topology_node_path(4, "cluster_id"))},
        {"cluster id -1 on cpu0 only", phone_with(0, "-1\n", "0-3\n"), 1,
         cluster_chain(1, "cluster id -1 on some cpus only:" + topology_node_path(1, "cluster_id"))},
        {"a cpu without cluster_id", without_cpu7_ids, 7,
         cluster_chain(7, "cluster files incomplete, missing:" + topology_node_path(7, "cluster_id"))},
        {"a cpu without cluster_cpus_list", without_cpu0_list, 0,
         cluster_chain(0, "cluster files incomplete, missing:" + topology_node_path(0, "cluster_cpus_list")),
         cohprobe::topology_node::cluster_cpus_list},
        {"no cluster files from cpu4 on", without_files_from_cpu4, 4,
         cluster_chain(4, "cluster files on some cpus only, missing:" + topology_node_path(4, "cluster_id"))},
        {"cluster files from cpu4 on only",
         package(0, 3, "0\n", "0-7\n") + cluster(4, 7, "0\n", "0-7\n", "1\n", "4-7\n"), 4,
         cluster_chain(4, "cluster files on some cpus only, present:" + topology_node_path(4, "cluster_id"))},
        {"cluster id of 100000 digits", phone_with(4, long_id.c_str(), "4-6\n"), 4,
         cluster_chain(4, "cluster id out of range:" + topology_node_path(4, "cluster_id"))},
        {"cluster id below -1", phone_with(4, "-2\n", "4-6\n"), 4,
         cluster_chain(4, "cluster id out of range:" + topology_node_path(4, "cluster_id"))},
        // Servers' firmware reports a cluster for every two cores.
        {"six cluster ids of two cpus each",
         cluster(0, 1, "0\n", "0-11\n", "0\n", "0-1\n") + cluster(2, 3, "0\n", "0-11\n", "1\n", "2-3\n") +
             cluster(4, 5, "0\n", "0-11\n", "2\n", "4-5\n") + cluster(6, 7, "0\n", "0-11\n", "3\n", "6-7\n") +
             cluster(8, 9, "0\n", "0-11\n", "4\n", "8-9\n") + cluster(10, 11, "0\n", "0-11\n", "5\n", "10-11\n"),
         8, cluster_chain(8, "invalid cluster id 4, 6 clusters, more than 4, cpuid:8")},
        {"policy without its cpu", policy_without_cpu4, 4,
         line("group_by_cpufreq_policy", "[group_by_cpufreq_policy]first range from 1 to 1 does not hold cpuid:4:" +
                                             std::string(kCpuRoot) + "cpu4/cpufreq/related_cpus") +
             line("update_topo_config", "[update_topo_config]Failed to group_by_cpufreq_policy, cpuid:4"),
         cohprobe::topology_node::related_cpus},
    };
    for (const inconsistent_case &c : cases) {
        SCOPED_TRACE(c.name);
        discovery d;
        ASSERT_NO_FATAL_FAILURE(discover_tree(d, c.cpus));
        // Refused as a failed discovery: the pairs the record held stay, and the next call scans
        // again (and refuses again).
        for (const call_result *call : {&d.first, &d.again}) {
            EXPECT_EQ(call->result, -1);
            EXPECT_EQ(normalised(call->out), c.expected_out);
            EXPECT_EQ(call->failed_cpu, c.cpu);
            EXPECT_EQ(call->failed_node, c.node);
            EXPECT_EQ(with_pairs(call->record, {{0, 3}, {1, 4}, {2, 5}}), call->record) << "the pairs were rewritten";
        }
    }
}

TEST_F(TopologyDiscoveryTest, four_groups_whose_middle_does_not_run_on_are_refused_naming_the_count)
{
    const inconsistent_case cases[] = {
        {"cpu-map clusters 0-1 / 2-3 / 5 / 6-7 (cpu4 in the second, its list 2-3)",
         cluster(0, 1, "0\n", "0-7\n", "0\n", "0-1\n") + cluster(2, 4, "0\n", "0-7\n", "1\n", "2-3\n") +
             cluster(5, 5, "0\n", "0-7\n", "2\n", "5\n") + cluster(6, 7, "0\n", "0-7\n", "3\n", "6-7\n"),
         5,
         line("phase_cluster_id",
              "[phase_cluster_id]invalid cluster id 2, 4 clusters, cpus 2-3 and 5-5 between do not run on, cpuid:5") +
             line("update_topo_config", "[update_topo_config]Failed to phase_cluster_id, cpuid:5")},
        {"policies 0-1 / 2-3 / 5-6 / 7 (cpu4 in the second, listed from 2)",
         [] {
             std::vector<cpu_node> cpus =
                 with_policies(cluster(0, 7, "0\n", "0-7\n", "0\n", "0-7\n"), {{0, 1}, {2, 3}, {5, 6}, {7, 7}});
             cpus[4].related_cpus = "2 3 4 \n";
             return cpus;
         }(),
         5,
         line("group_by_cpufreq_policy", "[group_by_cpufreq_policy]invalid cluster id 5, 4 clusters, cpus 2-3 and "
                                         "5-6 between do not run on, cpuid:5") +
             line("update_topo_config", "[update_topo_config]Failed to group_by_cpufreq_policy, cpuid:5"),
         cohprobe::topology_node::related_cpus},
    };
    for (const inconsistent_case &c : cases) {
        SCOPED_TRACE(c.name);
        discovery d;
        ASSERT_NO_FATAL_FAILURE(discover_tree(d, c.cpus));
        EXPECT_EQ(d.first.result, -1);
        EXPECT_EQ(normalised(d.first.out), c.expected_out);
        EXPECT_EQ(d.first.failed_cpu, c.cpu);
        EXPECT_EQ(d.first.failed_node, c.node);
        EXPECT_EQ(d.first.record, with_clusters({1, 0, 8}, {0, 0, 0}, {0, 0, 0}));
    }
}

// ---- the grouping rule, called directly -----------------------------------------------------

TEST_F(TopologyStepTest, phase_topology_records_a_cluster_once_from_its_first_cpu)
{
    init_topo_config_all_cluster();
    // Once cpu5 has recorded the mid cluster, its siblings' lists are not read any more.
    ASSERT_TRUE(rig::remove_node(siblings_path(4))) << rig::last_error();
    ASSERT_TRUE(rig::remove_node(siblings_path(6))) << rig::last_error();
    EXPECT_EQ(capture_stdout([] {
                  EXPECT_EQ(phase_topology(5), 0);
                  EXPECT_EQ(phase_topology(6), 0);
                  EXPECT_EQ(phase_topology(4), 0);
              }),
              "");
    EXPECT_EQ(g_cpu_topo_config, with_clusters({0, 0, 0}, {1, 4, 3}, {0, 0, 0}));
    // The package id is read every time: a CPU whose id cannot be read fails even so.
    ASSERT_TRUE(rig::remove_node(package_id_path(6))) << rig::last_error();
    EXPECT_EQ(normalised(capture_stdout([] { EXPECT_EQ(phase_topology(6), -1); })),
              line("read_node", "invalid file path:" + package_id_path(6)) +
                  line("get_cluster_id", "[get_cluster_id]Failed to read_file:" + package_id_path(6)) +
                  line("phase_topology", "[phase_topology]Failed to get_cluster_id, cpuid:6"));
}

TEST_F(TopologyStepTest, phase_topology_writes_nothing_for_a_package_without_a_slot)
{
    for (const char *id : {"3\n", "4\n", "-1\n", "2147483647\n"}) {
        g_cpu_topo_config = kBuiltIn;
        init_topo_config_all_cluster();
        const cpu_topo_config before = g_cpu_topo_config;
        ASSERT_TRUE(rig::set_node(package_id_path(7), id)) << rig::last_error();
        std::string shown(id, strlen(id) - 1);
        expect_fails_with([] { return phase_topology(7); },
                          line("phase_topology", "[phase_topology]invalid cluster id " + shown + ", cpuid:7"));
        EXPECT_EQ(g_cpu_topo_config, before) << id;
    }
}

} // namespace

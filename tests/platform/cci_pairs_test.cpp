// The CCI pairs derived from the clusters of the record, and the record's print; no sysfs.
#include "platform/cci_pairs.h"
#include "topology_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using cohprobe_test::capture_stdout;
using cohprobe_test::split_lines;
using topology_test::kBuiltIn;
using topology_test::normalised;
using topology_test::RecordGuard;
using topology_test::with_clusters;
using topology_test::with_pairs;

namespace {

struct pair_case {
    const char *name;
    cpu_topo_config before;
    cpu_topo_config after;
};

TEST(CciPairTest, pairs_follow_the_clusters_present_and_later_slots_keep_their_values)
{
    // Pair slots start with sentinels so that a slot written by mistake shows.
    const auto sentinel = [](cpu_topo_config r) {
        r.cci_pair_num = 3;
        for (int i = 0; i < 3; ++i) {
            r.cci_pair_x[i] = 90 + i;
            r.cci_pair_y[i] = 80 + i;
        }
        return r;
    };
    const cpu_topo_config all = sentinel(with_clusters({1, 0, 4}, {1, 4, 3}, {1, 7, 1}));
    const cpu_topo_config little = sentinel(with_clusters({1, 2, 3}, {0, 0, 0}, {0, 0, 0}));
    const cpu_topo_config little_big = sentinel(with_clusters({1, 0, 2}, {0, 0, 0}, {1, 2, 6}));
    const cpu_topo_config mid_big = sentinel(with_clusters({0, 0, 0}, {1, 2, 2}, {1, 4, 4}));
    const cpu_topo_config little_mid = sentinel(with_clusters({1, 0, 4}, {1, 4, 4}, {0, 0, 0}));
    const cpu_topo_config mid_only = sentinel(with_clusters({0, 0, 0}, {1, 3, 5}, {0, 0, 0}));
    const cpu_topo_config big_only = sentinel(with_clusters({0, 0, 0}, {0, 0, 0}, {1, 3, 5}));
    const cpu_topo_config none = sentinel(with_clusters({0, 0, 0}, {0, 0, 0}, {0, 0, 0}));
    const pair_case cases[] = {
        {"all three", all, with_pairs(all, {{0, 4}, {4, 7}, {7, 0}})},
        {"little only: first and last CPU", little, with_pairs(little, {{2, 4}})},
        {"little and big", little_big, with_pairs(little_big, {{0, 2}})},
        {"mid and big", mid_big, with_pairs(mid_big, {{2, 4}})},
        {"little and mid: mid moves to big", little_mid,
         with_pairs(sentinel(with_clusters({1, 0, 4}, {0, 0, 0}, {1, 4, 4})), {{0, 4}})},
        {"mid only: moves to big, paired with CPU 0", mid_only,
         with_pairs(sentinel(with_clusters({0, 0, 0}, {0, 0, 0}, {1, 3, 5})), {{0, 3}})},
        {"big only", big_only, with_pairs(big_only, {{0, 3}})},
        {"no cluster: the pairs stay", none, none},
    };
    RecordGuard guard;
    for (const pair_case &c : cases) {
        SCOPED_TRACE(c.name);
        g_cpu_topo_config = c.before;
        EXPECT_EQ(capture_stdout([] { cohprobe::update_cci_pair(); }), "");
        EXPECT_EQ(g_cpu_topo_config, c.after);
    }
}

TEST(PrintTopologyTest, prints_the_clusters_and_only_the_pairs_the_arrays_hold)
{
    RecordGuard guard;
    g_cpu_topo_config = kBuiltIn;
    EXPECT_EQ(normalised(capture_stdout([] { print_topo_and_cci_info(); })),
              "[L2Cache][E][print_topo_and_cci_info][#]g_cpu_topo_config, index:0, has_cluster:1, coreid_start:0, "
              "core_num:4\n"
              "[L2Cache][E][print_topo_and_cci_info][#]g_cpu_topo_config, index:1, has_cluster:1, coreid_start:4, "
              "core_num:3\n"
              "[L2Cache][E][print_topo_and_cci_info][#]g_cpu_topo_config, index:2, has_cluster:1, coreid_start:7, "
              "core_num:1\n"
              "[L2Cache][E][print_topo_and_cci_info][#]g_cpu_topo_config, index:0, cci_pair_x:0, cci_pair_y:3\n"
              "[L2Cache][E][print_topo_and_cci_info][#]g_cpu_topo_config, index:1, cci_pair_x:1, cci_pair_y:4\n"
              "[L2Cache][E][print_topo_and_cci_info][#]g_cpu_topo_config, index:2, cci_pair_x:2, cci_pair_y:5\n");
    for (uint32_t count : {0u, 1u, 4u, 0xFFFFFFFFu}) {
        g_cpu_topo_config.cci_pair_num = count;
        std::vector<std::string> lines = split_lines(capture_stdout([] { print_topo_and_cci_info(); }));
        EXPECT_EQ(lines.size(), 3u + (count < 3 ? count : 3)) << count;
    }
}

} // namespace

// The topology record and its lookups, on the built-in record and on records with absent clusters.
#include "platform/topology_record.h"
#include "topology_support.h"

#include <gtest/gtest.h>

#include <string>

using cohprobe_test::capture_stdout;
using cohprobe_test::without_line_numbers;
using topology_test::expect_fails_with;
using topology_test::kBuiltIn;
using topology_test::kUntouched;
using topology_test::RecordGuard;
using topology_test::with_clusters;

namespace {

// Taken before main, after the record's static initialisation: what the library holds at load.
const cpu_topo_config record_at_load = g_cpu_topo_config;
// These copies are what the first test compares, so its result does not depend on which tests have
// already run or what they left in the globals.
const int32_t index_at_load = g_index;
const int32_t kel_flag_at_load = g_kel_flag;

// Little and big only, as on a two-cluster CPU after discovery.
const cpu_topo_config kLittleAndBig = with_clusters({1, 0, 4}, {0, 0, 0}, {1, 4, 4});

// Expected output is written as `normalised` and `without_line_numbers` give it: '#' stands where
// the source line was printed, and the newline ends the line. For example, tag
// get_index_by_cluster with message "invalid cluster 1" gives
// "[L2Cache][E][get_index_by_cluster][#]invalid cluster 1" plus a newline.
std::string report(const std::string &tag, const std::string &message)
{
    return "[L2Cache][E][" + tag + "][#]" + message + "\n";
}

// Tests assign the process-wide record freely and never put it back themselves. GoogleTest builds
// a new fixture for each test, so the guard saves the state before the body runs and restores it
// afterwards, also when a fatal assertion leaves the body early.
class TopologyRecordTest : public ::testing::Test {
protected:
    RecordGuard guard_;
};

TEST_F(TopologyRecordTest, built_in_record_is_three_clusters_4_3_1_with_pairs_0_3_1_4_2_5)
{
    EXPECT_EQ(record_at_load, kBuiltIn);
    EXPECT_EQ(index_at_load, 0);
    EXPECT_EQ(kel_flag_at_load, 0);
}

struct coredid_case {
    uint32_t cluster;
    uint32_t start;
    uint32_t num;
};

// A group selector takes its start from the first present slot and adds up the counts. With the
// built-in counts 4, 3 and 1, MID_AND_BIG_CLUSTER starts at 4 with 3 + 1 = 4 CPUs, and ALL_CLUSTER
// starts at 0 with 8.
TEST_F(TopologyRecordTest, get_coredid_by_cluster_gives_first_cpu_and_summed_count_of_the_range)
{
    const coredid_case cases[] = {
        {ALL_CLUSTER, 0, 8},    {MID_AND_BIG_CLUSTER, 4, 4}, {BIG_CLUSTER, 7, 1},
        {LITTLE_CLUSTER, 0, 4}, {MID_CLUSTER, 4, 3},
    };
    for (const coredid_case &c : cases) {
        uint32_t start = kUntouched;
        uint32_t num = kUntouched;
        // The calls are expected to return 0 or -1, so -2 shows that no result was stored.
        int32_t result = -2;
        // An empty capture is part of the contract: a successful lookup prints nothing.
        EXPECT_EQ(capture_stdout([&] { result = get_coredid_by_cluster(c.cluster, &start, &num); }), "") << c.cluster;
        EXPECT_EQ(result, 0) << c.cluster;
        EXPECT_EQ(start, c.start) << c.cluster;
        EXPECT_EQ(num, c.num) << c.cluster;
    }
}

TEST_F(TopologyRecordTest, get_coredid_by_cluster_skips_an_absent_cluster_of_the_range)
{
    // The absent mid slot holds start 0 and count 0. If the range took its start from that slot,
    // MID_AND_BIG_CLUSTER would give 0 here instead of the big cluster's 4.
    g_cpu_topo_config = kLittleAndBig;
    uint32_t start = kUntouched;
    uint32_t num = kUntouched;
    EXPECT_EQ(get_coredid_by_cluster(MID_AND_BIG_CLUSTER, &start, &num), 0);
    EXPECT_EQ(start, 4u);
    EXPECT_EQ(num, 4u);
    // The outputs still hold 4 and 4 from the call above; the expected 0 and 8 differ from both,
    // so stale values cannot pass.
    EXPECT_EQ(get_coredid_by_cluster(ALL_CLUSTER, &start, &num), 0);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(num, 8u);
}

TEST_F(TopologyRecordTest, get_coredid_by_cluster_reports_a_range_without_clusters_and_leaves_outputs)
{
    g_cpu_topo_config = kLittleAndBig;
    uint32_t start = kUntouched;
    uint32_t num = kUntouched;
    // The selector itself is valid and only its cluster is absent, hence a different message from
    // the one for an invalid selector. The failure must also leave both outputs as they were.
    expect_fails_with([&] { return get_coredid_by_cluster(MID_CLUSTER, &start, &num); },
                      report("get_coredid_by_cluster", "cluster 4, no valid clusters exist"));
    EXPECT_EQ(start, kUntouched);
    EXPECT_EQ(num, kUntouched);
}

TEST_F(TopologyRecordTest, get_coredid_by_cluster_rejects_null_outputs_and_selectors_from_max_cluster_on)
{
    // One variable serves as whichever output is not null, so a write through either pointer shows
    // up in the check after the call. It needs no reset between cases because it must never
    // change.
    uint32_t value = kUntouched;
    struct {
        uint32_t cluster;
        uint32_t *start;
        uint32_t *num;
        std::string expected;
    } cases[] = {
        {ALL_CLUSTER, nullptr, &value, report("get_coredid_by_cluster", "invalid param")},
        {ALL_CLUSTER, &value, nullptr, report("get_coredid_by_cluster", "invalid param")},
        {MAX_CLUSTER, &value, &value, report("get_coredid_by_cluster", "invalid cluster 5")},
        {6, &value, &value, report("get_coredid_by_cluster", "invalid cluster 6")},
        {0xFFFFFFFFu, &value, &value, report("get_coredid_by_cluster", "invalid cluster 4294967295")},
    };
    for (const auto &c : cases) {
        // `expect_fails_with` does its checks without knowing the case, so the trace adds the
        // expected text to a failure raised inside it.
        SCOPED_TRACE(c.expected);
        expect_fails_with([&] { return get_coredid_by_cluster(c.cluster, c.start, c.num); }, c.expected);
        EXPECT_EQ(value, kUntouched);
    }
}

// Unlike `get_coredid_by_cluster`, which fails when the range has no present cluster, this lookup
// succeeds with a count of 0: an absent mid cluster gives result 0, num 0 and no output.
TEST_F(TopologyRecordTest, get_corednum_by_cluster_sums_present_clusters_and_gives_0_for_none)
{
    struct {
        const cpu_topo_config &record;
        uint32_t cluster;
        uint32_t num;
    } cases[] = {
        {kBuiltIn, MID_CLUSTER, 3},      {kBuiltIn, ALL_CLUSTER, 8},      {kBuiltIn, MID_AND_BIG_CLUSTER, 4},
        {kBuiltIn, BIG_CLUSTER, 1},      {kLittleAndBig, MID_CLUSTER, 0}, {kLittleAndBig, MID_AND_BIG_CLUSTER, 4},
        {kLittleAndBig, ALL_CLUSTER, 8},
    };
    for (const auto &c : cases) {
        // Each case installs its own record, since the one from the case before stays in place
        // until the guard restores the state at the end of the test.
        g_cpu_topo_config = c.record;
        uint32_t num = kUntouched;
        int32_t result = -2;
        EXPECT_EQ(capture_stdout([&] { result = get_corednum_by_cluster(c.cluster, &num); }), "");
        EXPECT_EQ(result, 0) << c.cluster;
        EXPECT_EQ(num, c.num) << c.cluster;
    }
}

TEST_F(TopologyRecordTest, get_corednum_by_cluster_rejects_null_output_and_invalid_selector)
{
    uint32_t num = kUntouched;
    // ALL_CLUSTER is a valid selector, which leaves the null output as the only reason to fail.
    expect_fails_with([] { return get_corednum_by_cluster(ALL_CLUSTER, nullptr); },
                      report("get_corednum_by_cluster", "invalid param"));
    expect_fails_with([&] { return get_corednum_by_cluster(MAX_CLUSTER, &num); },
                      report("get_corednum_by_cluster", "invalid cluster 5"));
    EXPECT_EQ(num, kUntouched);
}

// An index names one slot, so selectors that cover several clusters have none and are rejected
// with the same message as selectors out of range.
TEST_F(TopologyRecordTest, get_index_by_cluster_maps_single_clusters_and_reports_groups)
{
    struct {
        uint32_t cluster;
        int32_t result;
        uint32_t index;
        std::string expected;
    } cases[] = {
        {LITTLE_CLUSTER, 0, 0, ""},
        {MID_CLUSTER, 0, 1, ""},
        {BIG_CLUSTER, 0, 2, ""},
        {MID_AND_BIG_CLUSTER, -1, kUntouched, report("get_index_by_cluster", "invalid cluster 1")},
        {ALL_CLUSTER, -1, kUntouched, report("get_index_by_cluster", "invalid cluster 3")},
        {MAX_CLUSTER, -1, kUntouched, report("get_index_by_cluster", "invalid cluster 5")},
        {7, -1, kUntouched, report("get_index_by_cluster", "invalid cluster 7")},
    };
    for (const auto &c : cases) {
        uint32_t index = kUntouched;
        int32_t result = -2;
        // Successes and failures share this loop, so the output is normalised here;
        // `expect_fails_with` would demand -1 from every case.
        EXPECT_EQ(without_line_numbers(capture_stdout([&] { result = get_index_by_cluster(c.cluster, &index); })),
                  c.expected)
            << c.cluster;
        EXPECT_EQ(result, c.result) << c.cluster;
        EXPECT_EQ(index, c.index) << c.cluster;
    }
    expect_fails_with([] { return get_index_by_cluster(LITTLE_CLUSTER, nullptr); },
                      report("get_index_by_cluster", "invalid param"));
}

TEST_F(TopologyRecordTest, get_index_by_cluster_fails_silently_for_an_absent_cluster)
{
    g_cpu_topo_config = kLittleAndBig;
    uint32_t index = kUntouched;
    // Starting from 0 makes sure that the -1 checked below comes from the call.
    int32_t result = 0;
    EXPECT_EQ(capture_stdout([&] { result = get_index_by_cluster(MID_CLUSTER, &index); }), "");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(index, kUntouched);
    // Indices are slot positions and do not close up over a gap: big stays at index 2 although mid
    // is absent.
    EXPECT_EQ(get_index_by_cluster(BIG_CLUSTER, &index), 0);
    EXPECT_EQ(index, 2u);
}

// The two kinds of failure differ in output: an index beyond the slots reports "cluster not
// found", while the index of an absent slot returns -1 without printing.
TEST_F(TopologyRecordTest, get_cluster_by_index_maps_indices_to_selectors)
{
    struct {
        const cpu_topo_config &record;
        uint32_t index;
        int32_t result;
        uint32_t cluster;
        std::string expected;
    } cases[] = {
        {kBuiltIn, 0, 0, LITTLE_CLUSTER, ""},
        {kBuiltIn, 1, 0, MID_CLUSTER, ""},
        {kBuiltIn, 2, 0, BIG_CLUSTER, ""},
        {kBuiltIn, 3, -1, kUntouched, report("get_cluster_by_index", "cluster not found")},
        {kBuiltIn, 0xFFFFFFFFu, -1, kUntouched, report("get_cluster_by_index", "cluster not found")},
        {kLittleAndBig, 1, -1, kUntouched, ""},
    };
    for (const auto &c : cases) {
        g_cpu_topo_config = c.record;
        uint32_t cluster = kUntouched;
        int32_t result = -2;
        EXPECT_EQ(without_line_numbers(capture_stdout([&] { result = get_cluster_by_index(c.index, &cluster); })),
                  c.expected)
            << c.index;
        EXPECT_EQ(result, c.result) << c.index;
        EXPECT_EQ(cluster, c.cluster) << c.index;
    }
    // The last case left the little-and-big record in place. Index 0 is present there, so only the
    // null output can cause this failure.
    expect_fails_with([] { return get_cluster_by_index(0, nullptr); }, report("get_cluster_by_index", "invalid param"));
}

TEST_F(TopologyRecordTest, is_cluster_existed_is_true_only_for_present_single_clusters_and_never_reports)
{
    struct {
        const cpu_topo_config &record;
        uint32_t cluster;
        bool exists;
    } cases[] = {
        {kBuiltIn, LITTLE_CLUSTER, true},
        {kBuiltIn, MID_CLUSTER, true},
        {kBuiltIn, BIG_CLUSTER, true},
        {kBuiltIn, ALL_CLUSTER, false},
        {kBuiltIn, MID_AND_BIG_CLUSTER, false},
        {kBuiltIn, MAX_CLUSTER, false},
        {kBuiltIn, 99, false},
        {kLittleAndBig, MID_CLUSTER, false},
        {kLittleAndBig, BIG_CLUSTER, true},
    };
    for (const auto &c : cases) {
        g_cpu_topo_config = c.record;
        // Starting from the opposite of the expected answer means the check passes only if the
        // call's result was stored.
        bool exists = !c.exists;
        EXPECT_EQ(capture_stdout([&] { exists = is_cluster_existed(c.cluster); }), "");
        EXPECT_EQ(exists, c.exists) << c.cluster;
    }
}

// A CPU belongs to the slot where start <= cpu < start + count. CPU 5 lies in 4 to 6, so it gives
// MID_CLUSTER and start 4; CPUs 3, 4, 6 and 7 test the edges of the ranges.
TEST_F(TopologyRecordTest, cpu_lookups_find_the_cluster_that_holds_a_cpu)
{
    struct {
        uint32_t coreid;
        uint32_t cluster;
        uint32_t start;
    } cases[] = {
        {0, LITTLE_CLUSTER, 0}, {3, LITTLE_CLUSTER, 0}, {4, MID_CLUSTER, 4},
        {5, MID_CLUSTER, 4},    {6, MID_CLUSTER, 4},    {7, BIG_CLUSTER, 7},
    };
    for (const auto &c : cases) {
        uint32_t cluster = kUntouched;
        uint32_t start = kUntouched;
        EXPECT_EQ(capture_stdout([&] {
                      EXPECT_EQ(get_cluster_by_coreid(c.coreid, &cluster), 0);
                      EXPECT_EQ(get_coreid_start_by_coreid(c.coreid, &start), 0);
                  }),
                  "");
        EXPECT_EQ(cluster, c.cluster) << c.coreid;
        EXPECT_EQ(start, c.start) << c.coreid;
        // The same answer must come out by way of the slot index: CPU to index, then index to
        // selector, has to agree with the direct lookup above.
        uint32_t index = kUntouched;
        uint32_t cluster_of_index = kUntouched;
        EXPECT_EQ(cohprobe::get_index_by_coreid(c.coreid, index), 0);
        EXPECT_EQ(get_cluster_by_index(index, &cluster_of_index), 0);
        EXPECT_EQ(cluster_of_index, c.cluster) << c.coreid;
    }
}

TEST_F(TopologyRecordTest, cpu_lookups_report_a_cpu_outside_every_present_cluster)
{
    struct {
        // A temporary record in the braces below is bound to this reference and lives as long as
        // the array, because the struct is an aggregate. Giving it a constructor would end that
        // and leave the reference dangling.
        const cpu_topo_config &record;
        uint32_t coreid;
    } cases[] = {
        {kBuiltIn, 8},
        {kBuiltIn, 0xFFFFFFFFu},
        // CPU 5 lies in the mid slot's range, but the slot is marked absent.
        {with_clusters({1, 0, 4}, {0, 4, 3}, {1, 7, 1}), 5},
    };
    for (const auto &c : cases) {
        g_cpu_topo_config = c.record;
        uint32_t cluster = kUntouched;
        uint32_t start = kUntouched;
        // The expected tag is that of the shared search, not of the function called. The whole
        // output is compared, so the callers must pass the failure on without a line of their own.
        expect_fails_with([&] { return get_cluster_by_coreid(c.coreid, &cluster); },
                          report("get_index_by_coreid", "index not found"));
        expect_fails_with([&] { return get_coreid_start_by_coreid(c.coreid, &start); },
                          report("get_index_by_coreid", "index not found"));
        EXPECT_EQ(cluster, kUntouched);
        EXPECT_EQ(start, kUntouched);
    }
}

// CPU 99 is in no cluster, so both faults are present at once. A search made before the null check
// would report "index not found" instead.
TEST_F(TopologyRecordTest, cpu_lookups_report_null_outputs_before_searching)
{
    expect_fails_with([] { return get_cluster_by_coreid(99, nullptr); },
                      report("get_cluster_by_coreid", "invalid param"));
    expect_fails_with([] { return get_coreid_start_by_coreid(99, nullptr); },
                      report("get_coreid_start_by_coreid", "invalid param"));
}

TEST_F(TopologyRecordTest, clearing_operations_reset_clusters_and_keep_the_pairs)
{
    // Clearing slot 1 must zero the mid cluster alone, so this runs before the call that clears
    // all the slots and would hide a wrong neighbour.
    init_topo_config_cluster(1);
    // `with_clusters` fills in the built-in pairs and the comparison covers them, so this also
    // checks that the pairs survive.
    EXPECT_EQ(g_cpu_topo_config, with_clusters({1, 0, 4}, {0, 0, 0}, {1, 7, 1}));
    init_topo_config_all_cluster();
    EXPECT_EQ(g_cpu_topo_config, with_clusters({0, 0, 0}, {0, 0, 0}, {0, 0, 0}));
    EXPECT_EQ(g_cpu_topo_config.cci_pair_num, 3u);
}

TEST_F(TopologyRecordTest, a_clearing_index_outside_the_slots_changes_nothing)
{
    // Index 3 is one past the last slot and -1 one before the first. A single comparison after
    // both calls is enough, as neither may change a cluster or pair field.
    init_topo_config_cluster(3);
    init_topo_config_cluster(-1);
    EXPECT_EQ(g_cpu_topo_config, kBuiltIn);
}

} // namespace

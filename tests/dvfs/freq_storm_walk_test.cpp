// The pure parts of the storm: the walk over a policy's operating points, the order of each step's
// two limit writes, the dwell, and the reading of the kernel's transition table. No node is touched.
#include "dvfs/freq_storm_dwell.h"
#include "dvfs/freq_storm_stats.h"
#include "dvfs/freq_storm_walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using cohprobe::kStormPoints;
using cohprobe::limit_order;

// ---- the walk -----------------------------------------------------------------------------------

class WalkTest : public ::testing::TestWithParam<size_t> {};

TEST_P(WalkTest, one_cycle_crosses_every_ordered_pair_exactly_once_and_ends_where_it_began)
{
    const size_t n = GetParam();
    cohprobe::storm_walk walk = {};
    cohprobe::make_storm_walk(n, walk);
    ASSERT_EQ(walk.steps, n < 2 ? 0 : n * (n - 1));
    if (walk.steps == 0) {
        return;
    }
    EXPECT_EQ(walk.point[0], 0);
    EXPECT_EQ(walk.point[walk.steps], 0) << "the next cycle starts where this one ends";
    std::multiset<std::pair<int, int>> crossed;
    for (size_t k = 0; k < walk.steps; ++k) {
        ASSERT_LT(walk.point[k + 1], n);
        EXPECT_NE(walk.point[k], walk.point[k + 1]) << "step " << k << " goes nowhere";
        crossed.insert({walk.point[k], walk.point[k + 1]});
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            if (i != j) {
                EXPECT_EQ(crossed.count({static_cast<int>(i), static_cast<int>(j)}), 1u) << i << " -> " << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Points, WalkTest, ::testing::Values(1, 2, 3, 4, 20));

TEST(WalkLimitTest, more_points_than_a_list_keeps_walk_the_first_twenty)
{
    cohprobe::storm_walk walk = {};
    cohprobe::make_storm_walk(25, walk);
    EXPECT_EQ(walk.steps, kStormPoints * (kStormPoints - 1));
}

// ---- the write order against a kernel that refuses a minimum above the maximum ------------------

// The limits as a kernel before frequency QoS keeps them: a write that would leave the minimum
// above the maximum is refused and changes nothing.
struct refusing_policy {
    uint32_t min;
    uint32_t max;
    int refused = 0;

    void write(bool maximum, uint32_t value)
    {
        if (maximum ? value < min : value > max) {
            ++refused;
            return;
        }
        (maximum ? max : min) = value;
    }

    void step(uint32_t target)
    {
        bool max_first = cohprobe::storm_limit_order(min, target) == limit_order::max_first;
        write(max_first, target);
        write(!max_first, target);
    }
};

struct OrderCase {
    const char *name;
    std::vector<uint32_t> freq; // as listed
    uint32_t found_min;
    uint32_t found_max;
};

void PrintTo(const OrderCase &c, std::ostream *out)
{
    *out << c.name;
}

class WriteOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(WriteOrderTest, no_step_of_two_cycles_is_refused_and_each_lands_both_limits_on_its_point)
{
    const OrderCase &c = GetParam();
    cohprobe::storm_walk walk = {};
    cohprobe::make_storm_walk(c.freq.size(), walk);
    refusing_policy policy{c.found_min, c.found_max};
    policy.step(c.freq[walk.point[0]]);
    for (size_t k = 0; k < 2 * walk.steps; ++k) {
        uint32_t target = c.freq[walk.point[k % walk.steps + 1]];
        policy.step(target);
        ASSERT_EQ(policy.refused, 0) << "step " << k << " to " << target;
        ASSERT_EQ(policy.min, target) << "step " << k;
        ASSERT_EQ(policy.max, target) << "step " << k;
    }
}

std::vector<uint32_t> ascending(size_t n)
{
    std::vector<uint32_t> freq;
    for (size_t i = 0; i < n; ++i) {
        freq.push_back(static_cast<uint32_t>(300000 + 100000 * i));
    }
    return freq;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, WriteOrderTest,
    ::testing::Values(OrderCase{"two_points_from_the_full_range", {300000, 1200000}, 300000, 1200000},
                      OrderCase{"four_points_from_the_full_range", ascending(4), 300000, 600000},
                      // The first step leaves a window that lies wholly below or above its point.
                      OrderCase{"four_points_from_a_window_below_them", ascending(4), 100000, 200000},
                      OrderCase{
                          "four_points_from_a_window_above_them", {600000, 700000, 800000, 900000}, 1000000, 1100000},
                      // Up and down are the frequencies' ways, not the list's.
                      OrderCase{"four_points_listed_high_to_low", {1200000, 900000, 600000, 300000}, 300000, 1200000},
                      OrderCase{"unsorted_list", {1574400, 710400, 2419200, 940800}, 710400, 2419200},
                      OrderCase{"twenty_points", ascending(20), 300000, 2200000}),
    [](const auto &info) { return std::string(info.param.name); });

struct LimitOrderCase {
    uint32_t current_min;
    uint32_t target;
    limit_order order;
};

TEST(LimitOrderTest, the_maximum_goes_first_unless_the_target_is_below_the_current_minimum)
{
    const LimitOrderCase cases[] = {
        {300000, 600000, limit_order::max_first}, // up
        {600000, 600000, limit_order::max_first}, // the same point: either order holds
        {600000, 300000, limit_order::min_first}, // down
        {0, 1, limit_order::max_first},           {UINT32_MAX, 0, limit_order::min_first},
    };
    for (const LimitOrderCase &c : cases) {
        EXPECT_EQ(cohprobe::storm_limit_order(c.current_min, c.target), c.order) << c.current_min << " -> " << c.target;
    }
}

// ---- the dwell ----------------------------------------------------------------------------------

struct DwellCase {
    const char *name;
    uint32_t given_usec;
    const char *latency; // null: no latency node
    uint32_t usec;
    dvfs_storm_dwell_source source;
};

void PrintTo(const DwellCase &c, std::ostream *out)
{
    *out << c.name;
}

class DwellTest : public ::testing::TestWithParam<DwellCase> {};

TEST_P(DwellTest, dwell_is_the_given_one_else_the_latency_at_least_1_ms_else_200_ms)
{
    const DwellCase &c = GetParam();
    cohprobe::storm_dwell dwell = cohprobe::choose_storm_dwell(c.given_usec, c.latency);
    EXPECT_EQ(dwell.usec, c.usec);
    EXPECT_EQ(dwell.source, c.source);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DwellTest,
    ::testing::Values(DwellCase{"given", 10000, "2000000\n", 10000, DVFS_STORM_DWELL_GIVEN},
                      DwellCase{"given_below_a_millisecond", 500, nullptr, 500, DVFS_STORM_DWELL_GIVEN},
                      DwellCase{"latency", 0, "2000000\n", 2000, DVFS_STORM_DWELL_LATENCY},
                      DwellCase{"latency_rounded_up", 0, "1000001\n", 1001, DVFS_STORM_DWELL_LATENCY},
                      DwellCase{"latency_of_exactly_1_ms", 0, "1000000\n", 1000, DVFS_STORM_DWELL_LATENCY},
                      DwellCase{"latency_below_1_ms", 0, "100000\n", 1000, DVFS_STORM_DWELL_FLOOR},
                      DwellCase{"latency_0", 0, "0\n", 1000, DVFS_STORM_DWELL_FLOOR},
                      DwellCase{"latency_just_below_eternal", 0, "4294967294\n", 4294968, DVFS_STORM_DWELL_LATENCY},
                      DwellCase{"latency_eternal", 0, "4294967295\n", 200000, DVFS_STORM_DWELL_UNKNOWN},
                      DwellCase{"latency_past_32_bits", 0, "4294967296\n", 200000, DVFS_STORM_DWELL_UNKNOWN},
                      DwellCase{"no_latency_node", 0, nullptr, 200000, DVFS_STORM_DWELL_UNKNOWN},
                      DwellCase{"empty_latency", 0, "", 200000, DVFS_STORM_DWELL_UNKNOWN},
                      DwellCase{"latency_not_a_number", 0, "fast\n", 200000, DVFS_STORM_DWELL_UNKNOWN},
                      DwellCase{"latency_with_a_sign", 0, "-1\n", 200000, DVFS_STORM_DWELL_UNKNOWN}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- numbers as the kernel prints them ---------------------------------------------------------

TEST(PrintedNumberTest, digits_then_only_blanks_up_to_64_bits)
{
    const struct {
        const char *text;
        bool taken;
        uint64_t value;
    } cases[] = {
        {"0\n", true, 0},
        {"2000000\n", true, 2000000},
        {"42", true, 42},
        {"12 \n", true, 12},
        {"18446744073709551615\n", true, UINT64_MAX},
        {"18446744073709551616\n", false, 0},
        {"", false, 0},
        {"\n", false, 0},
        {" 12\n", false, 0},
        {"-1\n", false, 0},
        {"12a\n", false, 0},
        {"1 2\n", false, 0},
    };
    for (const auto &c : cases) {
        uint64_t value = 7;
        EXPECT_EQ(cohprobe::parse_printed_number(c.text, value), c.taken) << '"' << c.text << '"';
        if (c.taken) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

// ---- the kernel's transition table --------------------------------------------------------------

constexpr char kTable[] = "   From  :    To\n"
                          "         :    300000    600000    900000 \n"
                          "   300000:         0         5         1 \n"
                          "   600000:         4         0         0 \n"
                          "   900000:         2         7         0 \n";

TEST(TransTableTest, counts_are_read_by_the_points_whatever_order_they_are_listed_in)
{
    const uint32_t freq[] = {900000, 300000, 600000};
    cohprobe::trans_counts counts = {};
    ASSERT_TRUE(cohprobe::parse_trans_table(kTable, sizeof(kTable) - 1, freq, 3, counts));
    EXPECT_EQ(counts.count[1][2], 5u); // 300000 -> 600000
    EXPECT_EQ(counts.count[1][0], 1u); // 300000 -> 900000
    EXPECT_EQ(counts.count[2][1], 4u); // 600000 -> 300000
    EXPECT_EQ(counts.count[0][2], 7u); // 900000 -> 600000
    EXPECT_EQ(counts.count[0][1], 2u); // 900000 -> 300000
    EXPECT_EQ(counts.count[2][0], 0u);
}

TEST(TransTableTest, text_that_is_not_the_table_of_the_points_is_refused)
{
    const uint32_t freq[] = {300000, 600000, 900000};
    const uint32_t other[] = {300000, 600000, 1200000};
    cohprobe::trans_counts counts = {};
    const std::string cut_row = std::string(kTable).substr(0, sizeof(kTable) - 1 - 12) + "\n";
    const std::pair<const char *, std::string> refused[] = {
        {"empty", ""},
        {"header only", "   From  :    To\n"},
        {"a row short of a count", cut_row},
        {"a word in a row", std::string(kTable) + "   300000:         0       abc         1 \n"},
        {"a row without its colon", "   From  :    To\n         :    300000 \n   300000         0 \n"},
    };
    for (const auto &[name, text] : refused) {
        EXPECT_FALSE(cohprobe::parse_trans_table(text.data(), text.size(), freq, 3, counts)) << name;
    }
    EXPECT_FALSE(cohprobe::parse_trans_table(kTable, sizeof(kTable) - 1, other, 3, counts))
        << "a point the table does not hold";
}

TEST(TransTableTest, pairs_crossed_are_the_off_diagonal_cells_that_grew)
{
    cohprobe::trans_counts before = {};
    cohprobe::trans_counts after = {};
    before.count[0][1] = 3;
    after.count[0][1] = 3; // did not grow
    after.count[1][0] = 1;
    after.count[2][1] = 9;
    after.count[1][1] = 5; // the diagonal is no transition
    after.count[3][0] = 1; // outside the points
    EXPECT_EQ(cohprobe::pairs_crossed_between(before, after, 3), 2u);
}

} // namespace

// The engine's pure parts: the FAILED line's split of the elapsed time, the last run's figures
// before any run, and the random half of the pattern table.
#include "cohprobe.h"
#include "engine/cycle_loop.h"
#include "engine_probe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace engine_test;

namespace {

struct elapsed_case {
    int64_t usec;
    int64_t sec_part;
    int64_t usec_part;
};

TEST(ElapsedSplit, whole_seconds_and_remaining_microseconds_truncated_toward_zero)
{
    const elapsed_case cases[] = {
        {3250000, 3, 250000}, {0, 0, 0}, {999999, 0, 999999}, {1000000, 1, 0}, {-1500000, -1, -500000},
    };
    for (const elapsed_case &c : cases) {
        elapsed_parts parts = split_elapsed_usec(c.usec);
        EXPECT_EQ(parts.sec, c.sec_part) << c.usec;
        EXPECT_EQ(parts.usec, c.usec_part) << c.usec;
    }
}

TEST(LastStats, null_record_is_reported_and_refused)
{
    int32_t result = 0;
    EXPECT_EQ(without_line_numbers(capture_stdout([&] { result = get_cci_last_stats(nullptr); })),
              "[L2Cache][E][get_cci_last_stats][#]invalid param\n");
    EXPECT_EQ(result, -1);
}

TEST(LastStats, nothing_to_give_before_this_process_ran_a_test)
{
    // The pair tests of this program all run in forked processes.
    cci_stats stats = {7, 7, 7};
    std::string output = capture_stdout([&] { EXPECT_EQ(get_cci_last_stats(&stats), -1); });
    EXPECT_EQ(output, "");
    EXPECT_EQ(stats.cycles, 7u);
}

TEST(RandomPattern, null_table_is_reported_and_zero_count_reads_nothing)
{
    int32_t result = 0;
    EXPECT_EQ(without_line_numbers(capture_stdout([&] { result = get_random_pattern(nullptr, 4); })),
              "[L2Cache][E][get_random_pattern][#][get_random_pattern] para(pattern_table) is null\n");
    EXPECT_EQ(result, -1);
    uint32_t table[2] = {0x11111111u, 0x22222222u};
    EXPECT_EQ(capture_stdout([&] { result = get_random_pattern(table, 0); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(table[0], 0x11111111u);
    EXPECT_EQ(table[1], 0x22222222u);
}

} // namespace

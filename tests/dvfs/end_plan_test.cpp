// The plan of a run's end as a writer into it fills it: what the guardian will be handed. No node
// is touched: the paths lead nowhere, so that a writer that wrote through would fail the case
// rather than reach a device. The device's writes are those of every other test under the rig.
#include "dvfs/end_plan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

using cohprobe::kKeptPathSize;
using cohprobe::kPlanSteps;
using cohprobe::kPlanTextSize;
using cohprobe::node_writer;
using cohprobe::write_plan;

TEST(EndPlanTest, a_writer_into_a_plan_keeps_writes_and_directory_checks_in_order_silently_as_made)
{
    EXPECT_TRUE(node_writer::device().writes_to_device());
    EXPECT_TRUE(node_writer::device().reports());
    write_plan plan = {};
    node_writer writer = node_writer::into(plan);
    EXPECT_FALSE(writer.writes_to_device());
    EXPECT_FALSE(writer.reports());
    EXPECT_EQ(writer.write("/nonexistent/cpu0/cpuidle/state0/disable", "0"), 0);
    // A directory that is not there is taken as there: the guardian makes the check itself.
    EXPECT_TRUE(writer.find_directory("/nonexistent/cpufreq"));
    EXPECT_EQ(writer.write("/nonexistent/cpufreq/scaling_max_freq", "2419200"), 0);

    ASSERT_EQ(plan.count, 3u);
    EXPECT_FALSE(plan.overflow);
    EXPECT_FALSE(plan.step[0].is_directory_check);
    EXPECT_STREQ(plan.step[0].path, "/nonexistent/cpu0/cpuidle/state0/disable");
    EXPECT_STREQ(plan.step[0].text, "0");
    EXPECT_EQ(plan.step[0].text_length, 1u);
    EXPECT_TRUE(plan.step[1].is_directory_check);
    EXPECT_STREQ(plan.step[1].path, "/nonexistent/cpufreq");
    EXPECT_EQ(plan.step[1].text_length, 0u);
    EXPECT_FALSE(plan.step[2].is_directory_check);
    EXPECT_STREQ(plan.step[2].text, "2419200");
    EXPECT_EQ(plan.step[2].text_length, 7u);
    EXPECT_EQ(cohprobe::planned_writes(plan), 2u);
}

struct OverflowCase {
    const char *name;
    size_t steps_before; // steps that fit, written first
    size_t path_length;  // of the step that does not fit
    size_t text_length;
};

void PrintTo(const OverflowCase &c, std::ostream *out)
{
    *out << c.name;
}

class PlanOverflowTest : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(PlanOverflowTest, a_step_that_does_not_fit_marks_the_plan_overflowed_and_is_left_out)
{
    const OverflowCase &c = GetParam();
    write_plan plan = {};
    node_writer writer = node_writer::into(plan);
    for (size_t i = 0; i < c.steps_before; ++i) {
        ASSERT_EQ(writer.write("/nonexistent/node", "1"), 0);
    }
    ASSERT_FALSE(plan.overflow);
    std::string path(c.path_length, 'p');
    std::string text(c.text_length, '9');
    EXPECT_EQ(writer.write(path.c_str(), text.c_str()), 0);
    EXPECT_TRUE(plan.overflow);
    EXPECT_EQ(plan.count, c.steps_before);
    EXPECT_EQ(cohprobe::planned_writes(plan), c.steps_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanOverflowTest,
                         ::testing::Values(OverflowCase{"one_step_too_many", kPlanSteps, 9, 1},
                                           OverflowCase{"a_path_too_long", 2, kKeptPathSize, 1},
                                           OverflowCase{"a_text_too_long", 2, 9, kPlanTextSize}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EndPlanTest, the_longest_path_and_text_that_fit_are_kept_whole)
{
    write_plan plan = {};
    std::string path(kKeptPathSize - 1, 'p');
    std::string text(kPlanTextSize - 1, '9');
    EXPECT_EQ(node_writer::into(plan).write(path.c_str(), text.c_str()), 0);
    EXPECT_FALSE(plan.overflow);
    ASSERT_EQ(plan.count, 1u);
    EXPECT_EQ(plan.step[0].path, path);
    EXPECT_EQ(plan.step[0].text, text);
    EXPECT_EQ(plan.step[0].text_length, kPlanTextSize - 1);
}

} // namespace

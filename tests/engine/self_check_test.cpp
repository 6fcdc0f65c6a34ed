// The self-check's fault: armed by cci_arm_self_check, made by the library at the chosen step of
// the chosen cycle, caught by the side that checks that step; a pair test it is not armed for, or
// one after it was disarmed, runs clean; a bad argument arms nothing.
#include "cohprobe.h"
#include "engine/pair_protocol.h"
#include "engine/self_check.h"
#include "engine_probe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace engine_test;

namespace {

std::string hex(unsigned int byte)
{
    char text[8];
    (void)snprintf(text, sizeof(text), "0x%2x", byte);
    return text;
}

std::string injected_line(uint32_t offset, uint8_t was, uint64_t cycle, int32_t step)
{
    return "[L2Cache][E][cci_self_check_inject][#]self-check: byte " + std::to_string(offset) +
           " of the buffer changed from " + hex(was) + " to " + hex(was ^ 0x01u) + " in cycle " +
           std::to_string(cycle) + ", for step " + std::to_string(step);
}

struct fault_case {
    const char *name;
    uint64_t cycle; // within the fixed half of the pattern table, so that the bytes are known
    int32_t step;
    uint32_t offset;
    uint8_t written;      // the byte the checking side expects
    bool main_checks;     // step three: the main process checks, the sub made the fault
    const char *compared; // the checking step's tag
    std::vector<int> failing_signals;
};

void PrintTo(const fault_case &c, std::ostream *out)
{
    *out << c.name;
}

class SelfCheck : public ::testing::TestWithParam<fault_case> {};

TEST_P(SelfCheck, the_armed_fault_is_caught_at_its_step_on_the_checking_side_after_clean_cycles)
{
    if (!self_check_injection_built()) {
        GTEST_SKIP() << "built without the self-check's fault";
    }
    const fault_case &c = GetParam();
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    child_result run = run_cci_main(x, y, 2, probe, 60, nullptr,
                                    [&, x = x, y = y] { (void)cci_arm_self_check(x, y, c.cycle, c.step, c.offset); });
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 1);
    ASSERT_EQ(shared().figures_result, 0);
    EXPECT_EQ(shared().figures.outcome, CCI_PAIR_FAILED);
    EXPECT_EQ(shared().figures.category, CCI_PAIR_CATEGORY_COHERENCY);
    EXPECT_EQ(shared().figures.fail_step, c.step);
    EXPECT_EQ(shared().figures.cycles, c.cycle);
    EXPECT_EQ(shared().figures.mismatch_seen, 1);
    EXPECT_EQ(shared().figures.mismatch_offset, c.offset);
    EXPECT_EQ(shared().figures.expected, c.written);
    EXPECT_EQ(shared().figures.found, static_cast<uint8_t>(c.written ^ 0x01));

    // Every cycle before the armed one passed; the armed one ended at its step (a fault not made
    // would leave the run to pass after its two seconds).
    std::vector<int> expected = passing_cycles(static_cast<int>(c.cycle) - 1);
    expected.insert(expected.end(), c.failing_signals.begin(), c.failing_signals.end());
    expected.push_back(SIGQUIT);
    EXPECT_EQ(signals_of(engine_probe::events()), expected);

    std::string caught = "[L2Cache][E][" + std::string(c.compared) + "][#]error. expect:" + hex(c.written) +
                         ", ectually:" + hex(c.written ^ 0x01u);
    std::string injected = injected_line(c.offset, c.written, c.cycle, c.step);
    std::vector<std::string> main_lines = split_lines(without_line_numbers(run.main_output));
    std::vector<std::string> sub_lines = split_lines(without_line_numbers(run.sub_output));
    ASSERT_EQ(main_lines.size(), 2u) << run.main_output;
    EXPECT_EQ(main_lines[0], c.main_checks ? caught : injected);
    EXPECT_EQ(sub_lines, std::vector<std::string>{c.main_checks ? injected : caught});
    expect_failed_line(main_lines[1], x, y, c.step);
    expect_clean_end(run);
}

INSTANTIATE_TEST_SUITE_P(Engine, SelfCheck,
                         ::testing::Values(fault_case{"step_two_in_cycle_three",
                                                      3,
                                                      2,
                                                      100,
                                                      0x3C,
                                                      false,
                                                      "cmp_global_mem",
                                                      {SIG_MAIN_START, SIG_SUB_STEP_TWO, SIG_MAIN_STEP_TWO_FAIL,
                                                       kPost}},
                                           fault_case{"step_three_in_cycle_two",
                                                      2,
                                                      3,
                                                      1023,
                                                      0x5A, // the complement of 0xA5
                                                      true,
                                                      "cmp_global_mem_reverse",
                                                      {SIG_MAIN_START, SIG_SUB_STEP_TWO, SIG_MAIN_STEP_TWO_OK, kPost}},
                                           fault_case{"step_four_in_cycle_one",
                                                      1,
                                                      4,
                                                      0,
                                                      0x5A,
                                                      false,
                                                      "cmp_global_mem",
                                                      {SIG_MAIN_START, SIG_SUB_STEP_TWO, SIG_MAIN_STEP_TWO_OK,
                                                       SIG_SUB_STEP_FOUR, SIG_MAIN_STEP_FOUR_FAIL, kPost}}),
                         [](const ::testing::TestParamInfo<fault_case> &info) { return std::string(info.param.name); });

// What the run process does before its pair test, given the pair's CPUs.
struct clean_case {
    const char *name;
    std::function<void(int32_t x, int32_t y)> arm;
    const char *main_output = ""; // what the arming says, after its prefix
};

void PrintTo(const clean_case &c, std::ostream *out)
{
    *out << c.name;
}

class SelfCheckClean : public ::testing::TestWithParam<clean_case> {};

TEST_P(SelfCheckClean, a_pair_test_the_fault_is_not_armed_for_passes_untouched)
{
    const clean_case &c = GetParam();
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    child_result run = run_cci_main(x, y, 0, probe, 60, nullptr, [&, x = x, y = y] { c.arm(x, y); });
    EXPECT_EQ(without_line_numbers(run.main_output),
              *c.main_output == '\0' ? "" : std::string("[L2Cache][E][cci_arm_self_check][#]") + c.main_output);
    expect_clean_pass(run);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, SelfCheckClean,
    ::testing::Values(
        clean_case{"never_armed", [](int32_t, int32_t) {}},
        clean_case{"armed_for_the_pair_the_other_way_round",
                   [](int32_t x, int32_t y) { (void)cci_arm_self_check(y, x, 1, 2, 0); }},
        clean_case{"armed_past_the_last_cycle", [](int32_t x, int32_t y) { (void)cci_arm_self_check(x, y, 11, 2, 0); }},
        clean_case{"disarmed_again",
                   [](int32_t x, int32_t y) {
                       (void)cci_arm_self_check(x, y, 1, 2, 0);
                       (void)cci_arm_self_check(x, y, 0, 0, 0);
                   }},
        clean_case{"a_bad_step_arms_nothing", [](int32_t x, int32_t y) { (void)cci_arm_self_check(x, y, 1, 5, 0); },
                   "invalid param\n"},
        clean_case{"an_offset_past_the_buffer_arms_nothing",
                   [](int32_t x, int32_t y) { (void)cci_arm_self_check(x, y, 1, 2, 1024); }, "invalid param\n"}),
    [](const ::testing::TestParamInfo<clean_case> &info) { return std::string(info.param.name); });

struct bad_argument_case {
    int32_t step;
    uint32_t offset;
};

TEST(SelfCheckArguments, a_step_outside_two_to_four_or_an_offset_past_the_buffer_is_refused_and_reported)
{
    const bad_argument_case cases[] = {{1, 0}, {5, 0}, {0, 0}, {-2, 0}, {2, 1024}, {4, 0xFFFFFFFFu}};
    for (const bad_argument_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.step) + " " + std::to_string(c.offset));
        int32_t result = 0;
        std::string output = capture_stdout([&] { result = cci_arm_self_check(0, 1, 1, c.step, c.offset); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(without_line_numbers(output), "[L2Cache][E][cci_arm_self_check][#]invalid param\n");
    }
    // The edges that are allowed, then disarmed: this process forks every other test's runs.
    EXPECT_EQ(cci_arm_self_check(0, 1, 1, 2, 0), 0);
    EXPECT_EQ(cci_arm_self_check(0, 1, 1, 4, 1023), 0);
    EXPECT_EQ(cci_arm_self_check(0, 1, 0, 0, 0), 0);
}

} // namespace

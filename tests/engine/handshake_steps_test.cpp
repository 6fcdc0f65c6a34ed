// Each step of the handshake, its handlers called directly in this process with a buffer of its own.
#include "cohprobe.h"
#include "engine/cycle_wait_bound.h"
#include "engine/handshake.h"
#include "engine/pair_protocol.h"
#include "engine/pair_state.h"
#include "engine_probe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using namespace engine_test;

namespace {

struct outcome_case {
    int sig;
    int32_t fail_step;
};

TEST_F(Handlers, main_outcome_signals_set_done_and_step_then_post_once)
{
    const outcome_case cases[] = {
        {SIG_MAIN_STEP_TWO_FAIL, 2}, {SIG_MAIN_STEP_FOUR_FAIL, 4}, {SIG_MAIN_STEP_FOUR_OK, kCyclePassed}};
    for (const outcome_case &c : cases) {
        g_info.cycle_done = 0;
        g_info.fail_step = kCycleRunning;
        fill(0x77);
        cci_process_main_sign(c.sig);
        EXPECT_EQ(g_info.cycle_done, 1) << c.sig;
        EXPECT_EQ(g_info.fail_step, c.fail_step) << c.sig;
        EXPECT_EQ(posts(), 1) << c.sig;
        EXPECT_TRUE(buffer_is(0x77)) << c.sig;
    }
    EXPECT_TRUE(sends().empty());
}

TEST_F(Handlers, start_fills_the_pattern_and_hands_over_to_the_sub)
{
    cci_process_main_sign(SIG_MAIN_START);
    EXPECT_TRUE(buffer_is(0x5A));
    EXPECT_EQ(sends(), (std::vector<std::pair<pid_t, int>>{{kSubPid, SIG_SUB_STEP_TWO}}));
    EXPECT_EQ(posts(), 0);
}

TEST_F(Handlers, step_three_refills_the_pattern_when_all_bytes_hold_the_complement)
{
    fill(0xA5);
    std::string output = capture_stdout([] { cci_process_main_sign(SIG_MAIN_STEP_TWO_OK); });
    EXPECT_EQ(output, "");
    EXPECT_TRUE(buffer_is(0x5A));
    EXPECT_EQ(sends(), (std::vector<std::pair<pid_t, int>>{{kSubPid, SIG_SUB_STEP_FOUR}}));
    EXPECT_EQ(posts(), 0);
}

TEST_F(Handlers, step_three_mismatch_reports_the_lowest_offset_and_fails_without_sending)
{
    fill(0xA5);
    buffer[400] = 0x22;
    buffer[300] = 0x11;
    std::string output = capture_stdout([] { cci_process_main_sign(SIG_MAIN_STEP_TWO_OK); });
    EXPECT_EQ(without_line_numbers(output),
              "[L2Cache][E][cmp_global_mem_reverse][#]error. expect:0xa5, ectually:0x11\n");
    EXPECT_EQ(g_info.fail_step, 3);
    EXPECT_EQ(g_info.cycle_done, 1);
    EXPECT_EQ(posts(), 1);
    EXPECT_TRUE(sends().empty());
    EXPECT_EQ(buffer[300], 0x11);
}

TEST_F(Handlers, sub_step_two_advances_its_index_and_answers_with_the_complement)
{
    g_info.pattern_index = 1; // the sub side moves to entry 2, 0x3C
    fill(0x3C);
    cci_process_sub_sign(SIG_SUB_STEP_TWO);
    EXPECT_EQ(g_info.pattern_index, 2);
    EXPECT_TRUE(buffer_is(0xC3));
    EXPECT_EQ(sends(), (std::vector<std::pair<pid_t, int>>{{kMainPid, SIG_MAIN_STEP_TWO_OK}}));
}

TEST_F(Handlers, sub_step_two_mismatch_leaves_the_buffer_as_found)
{
    g_info.pattern_index = -1;
    fill(0x5A);
    buffer[9] = 0x05;
    std::string output = capture_stdout([] { cci_process_sub_sign(SIG_SUB_STEP_TWO); });
    EXPECT_EQ(without_line_numbers(output), "[L2Cache][E][cmp_global_mem][#]error. expect:0x5a, ectually:0x 5\n");
    EXPECT_EQ(sends(), (std::vector<std::pair<pid_t, int>>{{kMainPid, SIG_MAIN_STEP_TWO_FAIL}}));
    EXPECT_EQ(buffer[9], 0x05);
    EXPECT_EQ(buffer[10], 0x5A);
}

TEST_F(Handlers, sub_step_four_answers_ok_or_fail_without_moving_its_index)
{
    fill(0x5A);
    cci_process_sub_sign(SIG_SUB_STEP_FOUR);
    buffer[1023] = 0xEE;
    std::string output = capture_stdout([] { cci_process_sub_sign(SIG_SUB_STEP_FOUR); });
    EXPECT_EQ(without_line_numbers(output), "[L2Cache][E][cmp_global_mem][#]error. expect:0x5a, ectually:0xee\n");
    EXPECT_EQ(g_info.pattern_index, 0);
    EXPECT_EQ(sends(), (std::vector<std::pair<pid_t, int>>{{kMainPid, SIG_MAIN_STEP_FOUR_OK},
                                                           {kMainPid, SIG_MAIN_STEP_FOUR_FAIL}}));
}

TEST_F(Handlers, signals_they_do_not_handle_change_nothing)
{
    fill(0x5A);
    for (int sig : {SIGUSR1, SIG_WAIT_TICK, SIG_SUB_STEP_TWO, SIG_SUB_STEP_FOUR}) {
        cci_process_main_sign(sig);
    }
    for (int sig : {SIGUSR1, SIG_WAIT_TICK, SIG_MAIN_START, SIG_MAIN_STEP_FOUR_OK}) {
        cci_process_sub_sign(sig);
    }
    EXPECT_TRUE(buffer_is(0x5A));
    EXPECT_EQ(g_info.pattern_index, 0);
    EXPECT_EQ(g_info.cycle_done, 0);
    EXPECT_EQ(g_info.fail_step, kCycleRunning);
    EXPECT_EQ(posts(), 0);
    EXPECT_TRUE(sends().empty());
}

TEST_F(Handlers, without_a_buffer_every_protocol_signal_is_without_effect)
{
    g_info.global_mem = nullptr;
    for (int sig : {SIG_MAIN_START, SIG_MAIN_STEP_TWO_OK, SIG_MAIN_STEP_TWO_FAIL, SIG_MAIN_STEP_FOUR_OK,
                    SIG_MAIN_STEP_FOUR_FAIL}) {
        cci_process_main_sign(sig);
    }
    cci_process_sub_sign(SIG_SUB_STEP_TWO);
    cci_process_sub_sign(SIG_SUB_STEP_FOUR);
    EXPECT_EQ(g_info.pattern_index, 0);
    EXPECT_EQ(g_info.cycle_done, 0);
    EXPECT_EQ(g_info.fail_step, kCycleRunning);
    EXPECT_EQ(posts(), 0);
    EXPECT_TRUE(sends().empty());
}

} // namespace

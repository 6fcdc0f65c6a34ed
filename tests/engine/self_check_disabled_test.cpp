// The library as COHPROBE_SELF_CHECK_INJECTION off builds it (its self-check source compiled
// into this program with the option's definition): the call takes its arguments as ever and arms
// nothing, so that the armed pair test passes and a self-check against such a library fails.
#include "cohprobe.h"
#include "engine/self_check.h"
#include "engine_probe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace cohprobe;
using namespace engine_test;
using engine_probe::child_result;
using engine_probe::config;
using engine_probe::cpu_pair;
using engine_probe::run_cci_main;
using engine_probe::shared;

namespace {

TEST(SelfCheckDisabled, the_call_arms_nothing_and_the_armed_pair_test_passes_untouched)
{
    EXPECT_FALSE(self_check_injection_built());
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    child_result run = run_cci_main(x, y, 0, probe, 60, nullptr,
                                    [x = x, y = y] { shared().extra[0] = cci_arm_self_check(x, y, 1, 2, 0); });
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(shared().extra[0], 0) << "the call answers as in a build with the fault";
    EXPECT_EQ(run.exit_status, 0) << run.main_output << run.sub_output;
    EXPECT_EQ(run.main_output, "");
    EXPECT_EQ(run.sub_output, "");
    ASSERT_EQ(shared().figures_result, 0);
    EXPECT_EQ(shared().figures.outcome, CCI_PAIR_PASSED);
    EXPECT_EQ(shared().figures.category, CCI_PAIR_CATEGORY_NONE);
    EXPECT_EQ(shared().figures.mismatch_seen, 0);
    std::vector<int> expected = passing_cycles(10);
    expected.push_back(SIGQUIT);
    EXPECT_EQ(signals_of(engine_probe::events()), expected);
    expect_clean_end(run);
}

} // namespace

// The library as COHPROBE_SELF_CHECK_INJECTION off builds it (its self-check source compiled
// into this program with the option's definition): the call takes its arguments as ever and arms
// nothing, so that the armed pair test passes and a self-check against such a library fails.
#include "cohprobe.h"
#include "engine/self_check.h"
#include "engine_probe.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace engine_test;

namespace {

TEST(SelfCheckDisabled, the_call_arms_nothing_and_the_armed_pair_test_passes_untouched)
{
    EXPECT_FALSE(self_check_injection_built());
    auto [x, y] = cpu_pair();
    config probe;
    probe.record = true;
    child_result run = run_cci_main(x, y, 0, probe, 60, nullptr,
                                    [x = x, y = y] { shared().extra[0] = cci_arm_self_check(x, y, 1, 2, 0); });
    EXPECT_EQ(shared().extra[0], 0) << "the call answers as in a build with the fault";
    EXPECT_EQ(run.main_output, "");
    expect_clean_pass(run);
}

} // namespace

// The "does not fit" branches of the thermal paths, reached with a copy of the thermal unit built
// with path buffers too small for the zone paths (sizes set per program by the build).
#include "cohprobe.h"
#include "common/stdout_capture.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <string>

using cohprobe_test::capture_stdout;
using cohprobe_test::without_line_numbers;

namespace {

#if defined(SMALL_TYPE_PATH)
constexpr char kExpectedReport[] = "[L2Cache][E][get_cluster_zone_by_typename][#]snprintf err = -1\n"
                                   "[L2Cache][E][get_temp_by_cluster][#]fetch zone fail\n";
#else
constexpr char kExpectedReport[] = "[L2Cache][E][get_temp_by_cluster][#]snprintf err = -1\n";
#endif

TEST(ThermalSmallBuffersTest, a_path_that_does_not_fit_fails_the_reading_in_its_own_step)
{
    (void)rig::require_inside_or_die();
    ASSERT_TRUE(rig::load_fixture("phone_4_3_1"));
    ASSERT_TRUE(rig::set_node("/sys/devices/virtual/thermal/thermal_zone3/temp", "45000\n"));
    (void)capture_stdout([] { (void)update_topo_config(); });
    int32_t temp = 777;
    int32_t result = 0;
    std::string out = without_line_numbers(capture_stdout([&] { result = get_temp_by_cluster(BIG_CLUSTER, &temp); }));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(temp, 777);
    EXPECT_EQ(out, kExpectedReport);
}

} // namespace

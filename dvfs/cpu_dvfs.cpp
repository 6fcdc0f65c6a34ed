// Frequency control through cpufreq, the DVFS stress run, idle-state and hotplug control, and the
// random half of the pair test's pattern table.
#include "cohprobe.h"
#include "cohprobe_log.h"

namespace {

constexpr char log_unit[] = "cpu_dvfs";
constexpr char kRandomDevice[] = "/dev/urandom";

} // namespace

extern "C" int32_t get_random_pattern(uint32_t *pattern_table, uint32_t count)
{
    if (!is_node_existed(kRandomDevice)) {
        COHPROBE_REPORT("get_random_pattern", "[%s] %s is not existed\n", "get_random_pattern", kRandomDevice);
        return -1;
    }
    if (pattern_table == nullptr) {
        COHPROBE_REPORT("get_random_pattern", "[%s] para(pattern_table) is null\n", "get_random_pattern");
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (read_node(kRandomDevice, &pattern_table[i], sizeof(pattern_table[i])) <= 0) {
            COHPROBE_REPORT("get_random_pattern", "[%s]Failed to read_file:%s\n", "get_random_pattern", kRandomDevice);
            return -1;
        }
    }
    return 0;
}

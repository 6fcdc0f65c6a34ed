// The random entries of the pair test's pattern table.
#include "base/random_pattern.h"

#include "base/node.h"
#include "cohprobe.h"
#include "cohprobe_log.h"

namespace {

// The reports keep the unit that hosts have always found them under, the exported call's.
constexpr char log_unit[] = "cpu_dvfs";
constexpr char kRandomDevice[] = "/dev/urandom";

} // namespace

namespace cohprobe {

int32_t read_random_pattern(uint32_t *pattern_table, uint32_t count)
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
        int32_t bytes = -1;
        if (read_node_error(kRandomDevice, &pattern_table[i], sizeof(pattern_table[i]), bytes) != 0 || bytes <= 0) {
            COHPROBE_REPORT("get_random_pattern", "[%s]Failed to read_file:%s\n", "get_random_pattern", kRandomDevice);
            return -1;
        }
    }
    return 0;
}

} // namespace cohprobe

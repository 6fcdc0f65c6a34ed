#include "dvfs/freq_storm_dwell.h"

#include "dvfs/freq_storm_stats.h"

#include <cstdint>

namespace cohprobe {

storm_dwell choose_storm_dwell(uint32_t given_usec, const char *latency_text)
{
    if (given_usec != 0) {
        return {given_usec, DVFS_STORM_DWELL_GIVEN};
    }
    // The kernel prints the latency as "%u\n"; anything else says nothing about it.
    uint64_t ns = 0;
    if (latency_text == nullptr || !parse_printed_number(latency_text, ns) || ns >= UINT32_MAX) {
        return {kStormDwellUnknownUsec, DVFS_STORM_DWELL_UNKNOWN};
    }
    uint64_t usec = (ns + 999) / 1000;
    if (usec < kStormDwellFloorUsec) {
        return {kStormDwellFloorUsec, DVFS_STORM_DWELL_FLOOR};
    }
    return {static_cast<uint32_t>(usec), DVFS_STORM_DWELL_LATENCY};
}

} // namespace cohprobe

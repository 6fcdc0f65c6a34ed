#include "dvfs/freq_storm_dwell.h"

#include <cstdint>

namespace cohprobe {
namespace {

bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The kernel prints the latency as "%u\n"; anything else says nothing about it.
bool parse_latency_ns(const char *text, uint64_t &ns)
{
    ns = 0;
    size_t digits = 0;
    for (; is_digit(*text); ++text, ++digits) {
        ns = ns * 10 + static_cast<uint64_t>(*text - '0');
        if (ns > UINT32_MAX) {
            return false;
        }
    }
    while (is_blank(*text)) {
        ++text;
    }
    return digits > 0 && *text == '\0';
}

} // namespace

storm_dwell choose_storm_dwell(uint32_t given_usec, const char *latency_text)
{
    if (given_usec != 0) {
        return {given_usec, DVFS_STORM_DWELL_GIVEN};
    }
    uint64_t ns = 0;
    if (latency_text == nullptr || !parse_latency_ns(latency_text, ns) || ns == UINT32_MAX) {
        return {kStormDwellUnknownUsec, DVFS_STORM_DWELL_UNKNOWN};
    }
    uint64_t usec = (ns + 999) / 1000;
    if (usec < kStormDwellFloorUsec) {
        return {kStormDwellFloorUsec, DVFS_STORM_DWELL_FLOOR};
    }
    return {static_cast<uint32_t>(usec), DVFS_STORM_DWELL_LATENCY};
}

} // namespace cohprobe

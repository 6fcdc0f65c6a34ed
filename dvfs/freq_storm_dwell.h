// How long a storm holds each operating point of a policy. Pure: the latency's text is read by the
// caller.
#ifndef COHPROBE_DVFS_FREQ_STORM_DWELL_H
#define COHPROBE_DVFS_FREQ_STORM_DWELL_H

#include "cohprobe.h"

#include <stdint.h>

namespace cohprobe {

// A transition the policy says it makes faster than this is still held this long: the writes of a
// step and the kernel's work behind them take about that, and a shorter hold would only measure
// how fast the writer can loop.
constexpr uint32_t kStormDwellFloorUsec = 1000;
// The hold of a policy whose kernel gives no latency, or gives 4294967295 (CPUFREQ_ETERNAL: it
// cannot say): the settle time of the default sweep.
constexpr uint32_t kStormDwellUnknownUsec = 200000;

struct storm_dwell {
    uint32_t usec;
    dvfs_storm_dwell_source source;
};

// given_usec 0 asks for the policy's own: latency_text is the text of its
// cpuinfo_transition_latency in ns (NUL-terminated), or null when the node is not there or cannot
// be read. Any other given_usec is taken as it is.
storm_dwell choose_storm_dwell(uint32_t given_usec, const char *latency_text);

} // namespace cohprobe

#endif

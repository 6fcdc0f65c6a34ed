// The monotonic clock behind the run's own time limits (a pair test's run time, the DVFS run
// time, the multi-pair run's hang deadline). The wall clock can be stepped at any moment (a device
// sets it from the network after boot); these limits must not move with it. The exported
// get_passed_usec and is_time_expired stay on the wall clock for hosts that pass gettimeofday
// stamps of their own.
#ifndef COHPROBE_BASE_LOCAL_TIME_H
#define COHPROBE_BASE_LOCAL_TIME_H

#include <stdint.h>

namespace cohprobe {

constexpr int64_t kUsecPerSec = 1000000;

// Microseconds on CLOCK_MONOTONIC, from an unspecified start.
int64_t monotonic_usec();
// True once at least seconds have passed on the monotonic clock since start_usec.
bool monotonic_expired(int64_t start_usec, uint32_t seconds);

} // namespace cohprobe

#endif

// The cluster temperatures for the library's own callers.
#ifndef COHPROBE_THERMAL_THERMAL_H
#define COHPROBE_THERMAL_THERMAL_H

#include <stdint.h>

namespace cohprobe {

// get_highest_temp over the topology record as it stands, without discovering it first: a run
// that reads temperatures while it goes must not rewrite the record its own parts read.
int32_t highest_temp_as_recorded(int32_t *temp);

} // namespace cohprobe

#endif

// The multi-pair run behind the command line's pressure mode and the exported wrappers.
#ifndef COHPROBE_DRIVER_COHPROBE_PRESSURE_H
#define COHPROBE_DRIVER_COHPROBE_PRESSURE_H

#include <stdint.h>

namespace cohprobe {

// Runs every CCI pair from g_index on at once, with the DVFS sweep beside them when dvfs is set;
// 0 when every pair (and the sweep) passed, -1 otherwise.
int32_t cci_inner(bool dvfs, uint32_t runtime);

} // namespace cohprobe

#endif

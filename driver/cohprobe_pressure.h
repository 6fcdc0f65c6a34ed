// The multi-pair run behind the command line's pressure mode and the exported wrappers.
#ifndef COHPROBE_DRIVER_COHPROBE_PRESSURE_H
#define COHPROBE_DRIVER_COHPROBE_PRESSURE_H

#include <stdint.h>

namespace cohprobe {

struct discovery_result;
struct pair_processes;

// Runs every CCI pair from g_index on at once, with the DVFS sweep beside them when dvfs is set;
// 0 when every pair (and the sweep) passed, -1 otherwise. With every_cpu (and dvfs) the pairs
// rotate in rounds instead (cci_inner_every_cpu).
int32_t cci_inner(bool dvfs, uint32_t runtime, bool every_cpu = false);
// The same with the sweep, its pairs rotating in rounds until every CPU of their clusters has been
// in a pair with a CPU of another cluster (pair_rotation.h).
int32_t cci_inner_every_cpu(uint32_t runtime);

// The same pairs with the DVFS storm beside them in place of the sweep (dwell_usec as the storm
// takes it); 0 when every pair and the storm passed, -1 otherwise.
int32_t cci_storm_inner(uint32_t runtime, uint32_t dwell_usec);

// True, after its report, when a run that changes the device must not start: discovery failed or
// the run selects no pair.
bool pressure_refused_without_pairs(const discovery_result &discovery, const pair_processes &run);

} // namespace cohprobe

#endif

// Every CPU in a pair: the rounds of an every-CPU pressure run. One rotator process, forked by the
// run like a pair process, starts the rounds one after the other, each round's pairs before the
// last round's stop, and folds each pair's figures into a record shared with the run. Only the
// multi-pair run (cohprobe_pressure.cpp) uses it.
#ifndef COHPROBE_DRIVER_PAIR_ROTATION_H
#define COHPROBE_DRIVER_PAIR_ROTATION_H

#include "driver/pair_processes.h"

#include <cstdint>

namespace cohprobe {

// Rounds after which every CPU of the clusters of pairs first to end of the topology record has
// been in a pair: the largest of those clusters' CPU counts (1 when a pair's CPU lies in none).
uint32_t rotation_rounds_to_cover(uint32_t first, uint32_t end);

// The CPUs of pair i of the topology record in round r: each moved r places on within its cluster.
void rotation_pair(uint32_t i, uint32_t r, int32_t *cpux, int32_t *cpuy);

// Sets the rotator up as the one process of rotator (index 0) for the topology pairs of pairs and
// starts the figures of the run. False when no memory could be shared with it (reported).
bool plan_rotation(pair_processes &rotator, const pair_processes &pairs);

// The rotator's body, for launch_pairs: rounds until the run lets go of it (rotator.end_hold),
// its run time is over and every CPU has been in a pair; 0 when every pair passed, -1 otherwise.
int32_t run_rotation(const pair_processes &rotator, uint32_t i, uint32_t runtime);

// The run's end, with the rotator reaped: state and result of the run's figures.
void rotation_figures_end(int32_t state, int32_t result);

} // namespace cohprobe

#endif

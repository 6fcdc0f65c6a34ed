/*
 * The self-check: the test shown able to fail on this device. The library changes one byte of the
 * shared buffer at a chosen step of a chosen cycle (cci_arm_self_check); each such pair test must
 * come back as a coherency failure at that step, with that byte, found by the side that checks
 * the step, and a clean pair test beside them must pass. One pair of a pressure run gets its fault
 * the same way, its other pairs, its sweep and its restore passing.
 */
#ifndef COHPROBE_RUNNER_SELF_CHECK_H
#define COHPROBE_RUNNER_SELF_CHECK_H

#include "options.h"
#include "outcome.h"
#include "record.h"

/* Runs every check of the self-check in turn on the topology's first CCI pair; outcome->passed
 * when each one held. A stop ends it at the check under way. */
void run_self_check(const struct options *options, struct outcome *outcome);
/* The record's points, one per check, in the order they ran (those a stop left out failed). */
void add_self_check_points(struct run_record *record);

#endif

/* Whether the device offers anything to test, before anything is started. */
#ifndef COHPROBE_RUNNER_DEVICE_CHECK_H
#define COHPROBE_RUNNER_DEVICE_CHECK_H

#include "options.h"
#include "outcome.h"

/* Discovers the topology and checks the device for the mode: 0 with the outcome marked skipped
 * (and its reason) where there is nothing to test, or marked check_error (with the read that
 * failed and its errno) where the check could not tell; else an exit status after a usage error's
 * line (a CPU of --pair that the device does not have). */
int check_device(const struct options *options, struct outcome *outcome);
/* One pass of the sweep on this device's clusters: four locks each, each held for the
 * platform's settle time. */
int64_t sweep_pass_usec(void);

#endif

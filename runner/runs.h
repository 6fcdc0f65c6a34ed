/* The pair test and the pressure run through the library's C interface, and the stop. */
#ifndef COHPROBE_RUNNER_RUNS_H
#define COHPROBE_RUNNER_RUNS_H

#include "options.h"
#include "outcome.h"

/* Runs the mode's test unless the device check skipped it, with progress and the stop signals
 * caught, and fills the outcome with its figures, time and temperatures. */
void run_tests(const struct options *options, struct outcome *outcome);
/* The exit status of the outcome; a stopped run ends here by its stop signal. */
int end_status(const struct outcome *outcome);

#endif

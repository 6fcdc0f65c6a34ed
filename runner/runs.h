/* The pair test and the pressure run through the library's C interface, and the stop. */
#ifndef COHPROBE_RUNNER_RUNS_H
#define COHPROBE_RUNNER_RUNS_H

#include "options.h"
#include "outcome.h"

/* SIGINT, SIGTERM and SIGHUP are a stop from the first moment on (a SIGHUP that the runner's
 * caller ignores, as nohup does, stays ignored). */
void catch_stop_signals(void);
/* Runs the mode's test unless the device check gave no run, with progress, and fills the outcome
 * with its figures, time and temperatures. */
void run_tests(const struct options *options, struct outcome *outcome);
/* One pair test of options' CPUs for options' time, in a child, and one pressure run; each fills
 * the outcome as the run of its mode does. */
void run_pair(const struct options *options, struct outcome *outcome);
void run_pressure(const struct options *options, struct outcome *outcome);
/* A stop signal has come. */
int stop_seen(void);
/* The pair mode's figures so far; 0, or -1 while there are none. */
int pair_figures_so_far(cci_pair_figures *figures);
/* The exit status of the outcome; a stopped run ends here by its stop signal. A record that could
 * not be written fails the run. */
int end_status(const struct outcome *outcome, int record_lost);

#endif

/*
 * What every part of cohprobe-run shares: its name, its exit statuses, the two modes and the run's
 * clock.
 */
#ifndef COHPROBE_RUNNER_H
#define COHPROBE_RUNNER_H

#include <stdint.h>

/* kselftest's exit statuses, and the usual one for a usage error. */
enum { EXIT_PASS = 0, EXIT_FAIL = 1, EXIT_USAGE = 2, EXIT_SKIP = 4 };

enum mode { MODE_NONE, MODE_PAIR, MODE_PRESSURE, MODE_SELF_CHECK };

extern const char program[];

/* Starts the run's clock (monotonic); the elapsed time is counted from here. */
void run_clock_start(void);
/* Microseconds since run_clock_start. */
int64_t run_clock_usec(void);

#endif

/* The run's clock, on the monotonic clock so that a change of the system time does not move it. */
#define _GNU_SOURCE
#include "runner.h"

#include <time.h>

const char program[] = "cohprobe-run";

static struct timespec run_start;

void run_clock_start(void)
{
    (void)clock_gettime(CLOCK_MONOTONIC, &run_start);
}

int64_t run_clock_usec(void)
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)(now.tv_sec - run_start.tv_sec) * 1000000 + (now.tv_nsec - run_start.tv_nsec) / 1000;
}

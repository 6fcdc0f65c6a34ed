/* Progress: a thread that reads the run's figures once a second, as any host of the library may. */
#define _GNU_SOURCE
#include "progress.h"

#include "cohprobe.h"
#include "device_check.h"
#include "quiet_thread.h"
#include "runs.h"
#include "storm.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile int progress_done;
static int progress_running;
static pthread_t progress_thread;
static const struct options *progress_options;

/* The line's new length after a part was formatted at its end: a part that did not fit is left
 * out whole. */
static size_t append(size_t size, size_t used, int written)
{
    return written > 0 && (size_t)written < size - used ? used + (size_t)written : used;
}

static size_t append_pressure(char *line, size_t size, size_t used)
{
    cci_pressure_figures figures;
    if (get_cci_pressure_figures(&figures) != 0 || figures.state != CCI_RUN_RUNNING) {
        return used;
    }
    for (uint32_t i = figures.first_pair; i < figures.pair_end && i < COHPROBE_PAIR_SLOTS; ++i) {
        used = append(size, used,
                      snprintf(line + used, size - used, "; pair %d,%d: %llu cycles", figures.pairs[i].cpux,
                               figures.pairs[i].cpuy, (unsigned long long)figures.pairs[i].cycles));
    }
    if (progress_options->storm) {
        return append_storm_progress(line, size, used);
    }
    return append(size, used, snprintf(line + used, size - used, "; sweep pass %u", figures.sweep.passes + 1));
}

/* How long the run will really take: a pressure run lasts whole sweep passes, at least one; a
 * pass takes its settle times at the least, and once passes have been made, what they took. */
static int64_t expected_usec(void)
{
    int64_t asked = (int64_t)progress_options->seconds * 1000000;
    int64_t pass = sweep_pass_usec();
    if (progress_options->mode != MODE_PRESSURE || progress_options->storm || pass <= 0) {
        return asked;
    }
    cci_pressure_figures figures;
    if (get_cci_pressure_figures(&figures) == 0 && figures.sweep.passes > 0 &&
        figures.elapsed_usec / figures.sweep.passes > pass) {
        pass = figures.elapsed_usec / figures.sweep.passes;
    }
    int64_t passes = asked / pass + (asked % pass != 0 ? 1 : 0);
    return (passes > 0 ? passes : 1) * pass;
}

static size_t append_pair(char *line, size_t size, size_t used)
{
    cci_pair_figures figures;
    if (pair_figures_so_far(&figures) != 0) {
        return used;
    }
    return append(size, used,
                  snprintf(line + used, size - used, "; pair %d,%d: %llu cycles", progress_options->cpux,
                           progress_options->cpuy, (unsigned long long)figures.cycles));
}

static void print_progress(void)
{
    char line[512];
    int64_t elapsed_usec = run_clock_usec();
    int64_t left_usec = expected_usec() - elapsed_usec;
    long long left = left_usec > 0 ? (long long)((left_usec + 999999) / 1000000) : 0;
    int n = left_usec > 0 ? snprintf(line, sizeof(line), "%s: %lld s elapsed, about %lld s left", program,
                                     (long long)(elapsed_usec / 1000000), left)
                          : snprintf(line, sizeof(line), "%s: %lld s elapsed, ending", program,
                                     (long long)(elapsed_usec / 1000000));
    size_t used = n > 0 ? (size_t)n : 0;
    if (progress_options->mode == MODE_PRESSURE) {
        used = append_pressure(line, sizeof(line), used);
    } else {
        used = append_pair(line, sizeof(line), used);
    }
    int32_t temp = 0;
    if (get_highest_temp(&temp) == 0) {
        used = append(sizeof(line), used,
                      snprintf(line + used, sizeof(line) - used, "; highest %.1f C", (double)temp / 1000.0));
    }
    (void)fprintf(stderr, "%s\n", line);
}

static void *progress_main(void *unused)
{
    (void)unused;
    int64_t next = 1000000;
    while (!progress_done) {
        struct timespec step = {0, 100000000L};
        (void)nanosleep(&step, NULL);
        if (!progress_done && run_clock_usec() >= next) {
            print_progress();
            next += 1000000;
        }
    }
    return NULL;
}

/* Progress reads figures and prints; it takes no signal (quiet_thread.h). */
int start_progress(const struct options *options)
{
    progress_options = options;
    if (!options->progress && !isatty(STDERR_FILENO)) {
        return 0;
    }
    int result = start_quiet_thread(&progress_thread, progress_main);
    progress_running = result == 0;
    if (!progress_running) {
        (void)fprintf(stderr, "%s: no progress lines: %s\n", program, strerror(result));
    }
    return progress_running;
}

void stop_progress(void)
{
    progress_done = 1;
    if (progress_running) {
        (void)pthread_join(progress_thread, NULL);
        progress_running = 0;
    }
}

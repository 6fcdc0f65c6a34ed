/* The runner's command line. */
#ifndef COHPROBE_RUNNER_OPTIONS_H
#define COHPROBE_RUNNER_OPTIONS_H

#include "runner.h"

#include <stdint.h>

#define DEFAULT_SECONDS 10u

enum format { FORMAT_TEXT, FORMAT_KTAP, FORMAT_JSON };

struct options {
    enum mode mode;
    int cpux;
    int cpuy;
    uint32_t seconds;
    enum format format;
    int progress;
    int storm;                 /* --storm: the storm in place of the sweep */
    int every_cpu;             /* --every-cpu: the pairs rotate until every CPU has been in one */
    uint32_t dwell_usec;       /* --dwell; 0 for each policy's own */
    const char *timeline_path; /* NULL: no timeline */
};

/* 0 when the options are usable; else the exit status to end with, its line already written
 * (*done set for --help and --version, which have done all there is to do). */
int parse_options(int argc, char *argv[], struct options *options, int *done);
/* A usage error's line on standard error; returns EXIT_USAGE. */
int usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Plain decimal digits only: no sign, no blanks, no trailing text, at most max; 0 or -1. */
int parse_number(const char *text, unsigned long long max, unsigned long long *value);

#endif

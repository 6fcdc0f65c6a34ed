/*
 * The timeline: JSON Lines, one record a second while the run goes on and one at its end, each
 * from what the run already has (the figures records) or reads once a second (each cpufreq
 * policy's scaling_cur_freq, the highest thermal reading). runner/cohprobe-run-timeline.schema.json
 * describes a record.
 */
#ifndef COHPROBE_RUNNER_TIMELINE_H
#define COHPROBE_RUNNER_TIMELINE_H

#include "options.h"
#include "record.h"

/* Opens the options' timeline file, if they name one: 0, or -1 with its line on standard error. */
int timeline_open(const struct options *options);
/* Starts the thread of the records a second; nothing without a timeline. */
void timeline_start(const struct options *options);
/* Ends that thread. */
void timeline_stop(void);
/* The end's record from the run's record, then the file closed: 0, or -1 when a record could not
 * be written (its line on standard error then). */
int timeline_end(const struct options *options, const struct run_record *record);

#endif

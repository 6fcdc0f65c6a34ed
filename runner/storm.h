/*
 * The pressure run with the DVFS storm in place of the sweep (--storm, --dwell): its options, its
 * figures from the library, its test point and how each format gives it.
 */
#ifndef COHPROBE_RUNNER_STORM_H
#define COHPROBE_RUNNER_STORM_H

#include "options.h"
#include "outcome.h"
#include "record.h"

#include <stddef.h>
#include <stdio.h>

/* --dwell: a whole number of microseconds given with ms, s, m or h ("2ms", "1s"), or plain whole
 * seconds as --time takes them; 0 or the usage error's status. */
int take_dwell(const char *value, struct options *options);
/* The options that only go together: --dwell needs --storm, --storm needs --pressure. */
int check_storm_options(const struct options *options);

/* The storm's figures into the outcome, once the run is over. */
void take_storm_figures(struct outcome *outcome);
/* The storm's test point, after the pairs. */
void add_storm_point(struct run_record *record, const struct outcome *outcome);
/* The progress line's part for a storm that runs; used as it was when there is none. */
size_t append_storm_progress(char *line, size_t size, size_t used);

/* The names the formats give the storm's state, a dwell's source and a crossing count's source. */
const char *storm_state_name(int32_t state);
const char *dwell_source_name(int32_t source);
const char *pairs_source_name(int32_t source);

void ktap_storm_diagnostics(FILE *out, const struct test_point *point);
void text_storm(FILE *out, const struct test_point *point);
/* The value of the document's "storm": null without a storm point. */
void json_storm(FILE *out, const struct run_record *record);

#endif

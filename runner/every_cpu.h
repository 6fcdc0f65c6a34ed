/*
 * The pressure run whose pairs rotate until every CPU has been in one (--every-cpu): its option,
 * its figures from the library, its pairs' points and the document's "rotation".
 */
#ifndef COHPROBE_RUNNER_EVERY_CPU_H
#define COHPROBE_RUNNER_EVERY_CPU_H

#include "options.h"
#include "outcome.h"
#include "record.h"

#include <stdio.h>

/* --every-cpu goes with --pressure and not with --storm; 0 or the usage error's status. */
int check_every_cpu_options(const struct options *options);
/* The rotation's figures into the outcome, once the run is over. */
void take_rotation_figures(struct outcome *outcome);
/* A point for each pair the rotation kept, then the sweep's and the restore's. */
void add_rotation_points(struct run_record *record, const struct outcome *outcome);
/* The value of the document's "rotation": null for a run that did not rotate its pairs. */
void json_rotation(FILE *out, const struct run_record *record);

#endif

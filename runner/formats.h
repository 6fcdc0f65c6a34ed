/* The three formats of a run's record, each a walk of its test points. */
#ifndef COHPROBE_RUNNER_FORMATS_H
#define COHPROBE_RUNNER_FORMATS_H

#include "record.h"

#include <stdio.h>

void write_text(FILE *out, const struct run_record *record);
void write_ktap(FILE *out, const struct run_record *record);
void write_json(FILE *out, const struct run_record *record);

#endif

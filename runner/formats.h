/* The three formats of a run's record, each a walk of its test points. */
#ifndef COHPROBE_RUNNER_FORMATS_H
#define COHPROBE_RUNNER_FORMATS_H

#include "record.h"

#include <stdio.h>

void write_text(FILE *out, const struct run_record *record);
void write_ktap(FILE *out, const struct run_record *record);
void write_json(FILE *out, const struct run_record *record);

/* A JSON string with its escapes; a point's "category" and "reason" members (null when it passed). */
void json_string(FILE *out, const char *text);
void json_why(FILE *out, const struct test_point *point);

#endif

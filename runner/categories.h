/*
 * Why a run or a pair did not pass, as a category a lab can count: one table of rules
 * (categories.c), tried in order, the first that holds giving the category. A rule holds on the
 * pair's figures, on the runner's own view of the CPUs, or on a line the library printed.
 */
#ifndef COHPROBE_RUNNER_CATEGORIES_H
#define COHPROBE_RUNNER_CATEGORIES_H

#include "cohprobe.h"

enum point_directive { DIRECTIVE_NONE, DIRECTIVE_SKIP, DIRECTIVE_ERROR, DIRECTIVE_TIMEOUT };

enum category_scope { SCOPE_RUN, SCOPE_PAIR };

enum category_test {
    TEST_ALWAYS,
    TEST_LINE,       /* a line of the library holds the pattern */
    TEST_STEP,       /* a cycle failed: fail_step 2, 3 or 4 */
    TEST_UNPINNABLE, /* a CPU of the pair is not one the runner may run on */
    TEST_NO_CYCLE    /* it ended before its first cycle */
};

struct category_rule {
    enum category_scope scope;
    int32_t outcome; /* CCI_PAIR_... of the pair, for the pair rules */
    enum category_test test;
    const char *pattern;
    const char *category;
    enum point_directive directive;
};

/* What a pair rule may look at beyond the figures. */
struct pair_view {
    const cci_pair_figures *figures;
    int index;        /* in the topology; 0 in the pair mode */
    int pair_mode;    /* every line of the library belongs to the one pair */
    const char *line; /* out: the line that made the rule hold, for TEST_LINE */
};

/* The rule of a refused run (the library's line that says why in *line), never NULL. */
const struct category_rule *run_refusal_rule(const char **line);
/* The rule of a pair that did not pass, never NULL. */
const struct category_rule *pair_rule(struct pair_view *view);
/* The rule a line of the library would give, if any: the lines worth keeping. */
const struct category_rule *find_line_category(const char *text);

#endif

/* The one table of categories: a new cause the library reports is one row here. */
#define _GNU_SOURCE
#include "categories.h"

#include "library_lines.h"

#include <sched.h>
#include <stddef.h>
#include <string.h>

#define ANY_OUTCOME (-1)

static const struct category_rule rules[] = {
    /* A run refused before any pair started, by the library's line that says why. */
    {SCOPE_RUN, ANY_OUTCOME, TEST_LINE, "another run holds the device", "busy", DIRECTIVE_ERROR},
    {SCOPE_RUN, ANY_OUTCOME, TEST_LINE, "cannot take the device lock", "lock", DIRECTIVE_ERROR},
    {SCOPE_RUN, ANY_OUTCOME, TEST_LINE, "is offline, not started", "offline", DIRECTIVE_ERROR},
    {SCOPE_RUN, ANY_OUTCOME, TEST_LINE, "topology discovery failed", "discovery", DIRECTIVE_ERROR},
    {SCOPE_RUN, ANY_OUTCOME, TEST_LINE, "no cci pair to run", "no_pair", DIRECTIVE_ERROR},
    {SCOPE_RUN, ANY_OUTCOME, TEST_LINE, "pairs a run can hold", "too_many_pairs", DIRECTIVE_ERROR},
    {SCOPE_RUN, ANY_OUTCOME, TEST_ALWAYS, NULL, "refused", DIRECTIVE_ERROR},
    /* A pair that did not pass. */
    {SCOPE_PAIR, CCI_PAIR_STOPPED, TEST_ALWAYS, NULL, "stopped", DIRECTIVE_ERROR},
    {SCOPE_PAIR, CCI_PAIR_NOT_STARTED, TEST_ALWAYS, NULL, "not_started", DIRECTIVE_ERROR},
    {SCOPE_PAIR, CCI_PAIR_LOST, TEST_LINE, "after its run time, killed", "overdue", DIRECTIVE_TIMEOUT},
    {SCOPE_PAIR, CCI_PAIR_LOST, TEST_LINE, "create process", "no_process", DIRECTIVE_ERROR},
    {SCOPE_PAIR, CCI_PAIR_LOST, TEST_LINE, "cannot create the pair test's process", "no_process", DIRECTIVE_ERROR},
    {SCOPE_PAIR, CCI_PAIR_LOST, TEST_LINE, "no channel for the pair test's figures", "setup", DIRECTIVE_ERROR},
    {SCOPE_PAIR, CCI_PAIR_LOST, TEST_LINE, "some error occurred", "lost", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_LOST, TEST_ALWAYS, NULL, "lost", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_FAILED, TEST_STEP, NULL, "coherency", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_FAILED, TEST_UNPINNABLE, NULL, "unpinnable", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_FAILED, TEST_LINE, "Could not set CPU Affinity", "unpinnable", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_FAILED, TEST_LINE, "share memory error", "setup", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_FAILED, TEST_LINE, "no memory for the handshake marks", "setup", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_FAILED, TEST_LINE, "sem_init fail", "setup", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_FAILED, TEST_LINE, "get_random_pattern fail", "setup", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_FAILED, TEST_LINE, "reg failed", "setup", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_FAILED, TEST_LINE, "create child process failed", "setup", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_FAILED, TEST_NO_CYCLE, NULL, "setup", DIRECTIVE_NONE},
    {SCOPE_PAIR, CCI_PAIR_FAILED, TEST_ALWAYS, NULL, "no_answer", DIRECTIVE_NONE},
    /* Any other outcome (a pair still running when its figures were read). */
    {SCOPE_PAIR, ANY_OUTCOME, TEST_ALWAYS, NULL, "lost", DIRECTIVE_NONE},
};

#define RULE_COUNT (sizeof(rules) / sizeof(rules[0]))

/* A line of the library with the pattern that belongs to the pair index (-1: to the run). */
static const char *line_with(const char *pattern, int index, int pair_mode)
{
    for (int i = 0; i < library_lines_count(); ++i) {
        const struct library_line *line = library_line_at(i);
        int belongs = index < 0 || line->pair_index == index || (pair_mode && line->pair_index < 0);
        if (belongs && strstr(line->text, pattern) != NULL) {
            return line->text;
        }
    }
    return NULL;
}

static int cpu_unpinnable(int cpu)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return 0;
    }
    return cpu < 0 || cpu >= COHPROBE_CPU_SLOTS || !CPU_ISSET((unsigned)cpu, &allowed);
}

static int pair_rule_holds(const struct category_rule *rule, struct pair_view *view)
{
    const cci_pair_figures *figures = view->figures;
    if (rule->outcome != ANY_OUTCOME && rule->outcome != figures->outcome) {
        return 0;
    }
    switch (rule->test) {
    case TEST_LINE:
        view->line = line_with(rule->pattern, view->index, view->pair_mode);
        return view->line != NULL;
    case TEST_STEP:
        return figures->fail_step > 0;
    case TEST_UNPINNABLE:
        return cpu_unpinnable(figures->cpux) || cpu_unpinnable(figures->cpuy);
    case TEST_NO_CYCLE:
        return figures->cycles == 0;
    default:
        return 1;
    }
}

const struct category_rule *run_refusal_rule(const char **line)
{
    for (size_t i = 0; i < RULE_COUNT; ++i) {
        if (rules[i].scope != SCOPE_RUN) {
            continue;
        }
        *line = rules[i].test == TEST_LINE ? line_with(rules[i].pattern, -1, 0) : NULL;
        if (rules[i].test != TEST_LINE || *line != NULL) {
            return &rules[i];
        }
    }
    return &rules[RULE_COUNT - 1];
}

const struct category_rule *pair_rule(struct pair_view *view)
{
    for (size_t i = 0; i < RULE_COUNT; ++i) {
        view->line = NULL;
        if (rules[i].scope == SCOPE_PAIR && pair_rule_holds(&rules[i], view)) {
            return &rules[i];
        }
    }
    return &rules[RULE_COUNT - 1];
}

const struct category_rule *find_line_category(const char *text)
{
    for (size_t i = 0; i < RULE_COUNT; ++i) {
        if (rules[i].test == TEST_LINE && strstr(text, rules[i].pattern) != NULL) {
            return &rules[i];
        }
    }
    return NULL;
}

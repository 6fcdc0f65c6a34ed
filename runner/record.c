/* The record of a run, built once from the outcome: the formats add no verdict of their own. */
#define _GNU_SOURCE
#include "record.h"

#include "every_cpu.h"
#include "library_lines.h"
#include "self_check.h"
#include "storm.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

const char *pair_outcome_name(int32_t outcome)
{
    switch (outcome) {
    case CCI_PAIR_PASSED:
        return "passed";
    case CCI_PAIR_FAILED:
        return "failed";
    case CCI_PAIR_LOST:
        return "lost";
    case CCI_PAIR_STOPPED:
        return "stopped";
    case CCI_PAIR_RUNNING:
        return "running";
    default:
        return "not_started";
    }
}

const char *cluster_rule_name(int32_t rule)
{
    switch (rule) {
    case CCI_CLUSTERS_BY_PACKAGE_ID:
        return "physical_package_id";
    case CCI_CLUSTERS_BY_CLUSTER_ID:
        return "cluster_id";
    case CCI_CLUSTERS_BY_CPUFREQ_POLICY:
        return "cpufreq_policy";
    default:
        return "built_in";
    }
}

const char *idle_switch_name(int32_t idle)
{
    switch (idle) {
    case CCI_IDLE_SWITCHED:
        return "switched";
    case CCI_IDLE_NO_CPUFREQ:
        return "no_cpufreq";
    case CCI_IDLE_NO_STATES:
        return "no_idle_states";
    case CCI_IDLE_SKIPPED:
        return "skipped";
    case CCI_IDLE_REFUSED:
        return "refused";
    default:
        return "not_switched";
    }
}

const char *sweep_state_name(int32_t state)
{
    return state == CCI_SWEEP_RAN ? "ran" : state == CCI_SWEEP_NO_CPUFREQ ? "no_cpufreq" : "not_run";
}

const char *restore_name(int32_t restore)
{
    return restore == CCI_RESTORE_COMPLETE     ? "complete"
           : restore == CCI_RESTORE_INCOMPLETE ? "incomplete"
                                               : "not_needed";
}

double pair_seconds(const cci_pair_figures *pair)
{
    return (double)pair->elapsed_usec / 1e6;
}

const struct test_point *find_point(const struct run_record *record, enum point_kind kind)
{
    for (int i = 0; i < record->point_count; ++i) {
        if (record->points[i].kind == kind) {
            return &record->points[i];
        }
    }
    return NULL;
}

void set_reason(struct test_point *point, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    (void)vsnprintf(point->reason, sizeof(point->reason), format, args);
    va_end(args);
}

struct test_point *add_point(struct run_record *record, enum point_kind kind, const char *name,
                             enum point_result result)
{
    struct test_point *point = &record->points[record->point_count++];
    memset(point, 0, sizeof(*point));
    point->kind = kind;
    point->result = result;
    (void)snprintf(point->name, sizeof(point->name), "%s", name);
    return point;
}

static void add_topology(struct run_record *record)
{
    const cpu_topo_config *topo = &g_cpu_topo_config;
    for (uint32_t index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        if (!topo->has_cluster[index]) {
            continue;
        }
        uint32_t selector = 0;
        struct cluster_entry *entry = &record->clusters[record->cluster_count++];
        entry->index = index;
        entry->name = get_cluster_by_index(index, &selector) == 0 ? get_cluster_name(selector) : "NULL";
        entry->first_cpu = topo->coreid_start[index];
        entry->cpus = topo->core_num[index];
    }
    uint32_t pair_count = topo->cci_pair_num > COHPROBE_PAIR_SLOTS ? COHPROBE_PAIR_SLOTS : topo->cci_pair_num;
    for (uint32_t i = 0; i < pair_count; ++i) {
        record->topology_pairs[i][0] = topo->cci_pair_x[i];
        record->topology_pairs[i][1] = topo->cci_pair_y[i];
    }
    record->topology_pair_count = (int)pair_count;
}

static void stop_reason(struct test_point *point, const struct run_record *record, const char *what)
{
    if (record->stop_signal != 0) {
        set_reason(point, "%sstopped by signal %d", what, record->stop_signal);
    } else {
        set_reason(point, "%sstopped", what);
    }
}

/* The reason of a pair that did not pass, from the rule that gave its category. */
static void pair_reason(struct test_point *point, const struct category_rule *rule, const struct pair_view *view,
                        const struct run_record *record)
{
    const cci_pair_figures *pair = view->figures;
    if (view->line != NULL) {
        set_reason(point, "%s", view->line);
    } else if (rule->test == TEST_STEP && pair->mismatch_seen) {
        set_reason(point, "fail step %d, offset %u, expected 0x%02x, read 0x%02x", pair->fail_step,
                   pair->mismatch_offset, pair->expected, pair->found);
    } else if (rule->test == TEST_STEP) {
        set_reason(point, "fail step %d", pair->fail_step);
    } else if (rule->test == TEST_UNPINNABLE) {
        set_reason(point, "CPU %d or %d cannot be pinned here (absent, offline or not allowed)", pair->cpux,
                   pair->cpuy);
    } else if (rule->test == TEST_NO_CYCLE) {
        set_reason(point, "the pair test's set-up failed before its first cycle");
    } else if (pair->outcome == CCI_PAIR_STOPPED) {
        stop_reason(point, record, "");
    } else if (pair->outcome == CCI_PAIR_NOT_STARTED) {
        stop_reason(point, record, "not started, ");
    } else if (pair->outcome == CCI_PAIR_FAILED) {
        set_reason(point, "the sub process ended or gave no answer in cycle %llu", (unsigned long long)pair->cycles);
    } else {
        set_reason(point, "ended without a verdict, wait status %d", pair->wait_status);
    }
}

void add_pair(struct run_record *record, const cci_pair_figures *figures, int index, int cycles_known, int pair_mode)
{
    int passed = figures->outcome == CCI_PAIR_PASSED;
    struct test_point *point = add_point(record, POINT_PAIR, "", passed ? RESULT_PASS : RESULT_FAIL);
    (void)snprintf(point->name, sizeof(point->name), "pair_%d_%d", figures->cpux, figures->cpuy);
    point->figures.pair.index = index;
    point->figures.pair.cycles_known = cycles_known;
    point->figures.pair.figures = *figures;
    if (!passed) {
        struct pair_view view = {&point->figures.pair.figures, index, pair_mode, NULL};
        const struct category_rule *rule = pair_rule(&view);
        point->category = rule->category;
        point->directive = rule->directive;
        pair_reason(point, rule, &view, record);
    }
}

/* The text after the prefix of the library's kept line that begins with it, or NULL. */
static const char *line_after(const char *prefix)
{
    for (int i = 0; i < library_lines_count(); ++i) {
        const char *text = library_line_at(i)->text;
        if (strncmp(text, prefix, strlen(prefix)) == 0) {
            return text + strlen(prefix);
        }
    }
    return NULL;
}

/* A sweep that had nothing to sweep, or no idle state to switch, is a skip with the library's
 * reason: the pairs alone give the run its verdict. 1 when it was. */
static int add_sweep_skip(struct run_record *record, const cci_sweep_figures *sweep)
{
    const char *reason = NULL;
    const char *category = NULL;
    if (sweep->state == CCI_SWEEP_NO_CPUFREQ) {
        reason = line_after(NOT_SWEPT_LINE);
        reason = reason != NULL ? reason : "no frequency list could be read";
        category = "no_cpufreq";
    } else if (sweep->state == CCI_SWEEP_RAN && sweep->result == 0) {
        reason = line_after(IDLE_NOT_SWITCHED_LINE);
        category = "no_idle_states";
    }
    if (reason == NULL || record->stopped) {
        return 0;
    }
    struct test_point *point = add_point(record, POINT_SWEEP, "sweep", RESULT_SKIP);
    point->figures.sweep = *sweep;
    point->category = category;
    point->directive = DIRECTIVE_SKIP;
    set_reason(point, "%s", reason);
    return 1;
}

/* The sweep's own verdict; a stop does not undo passes it had made. */
static void add_sweep(struct run_record *record, const cci_sweep_figures *sweep)
{
    if (add_sweep_skip(record, sweep)) {
        return;
    }
    unsigned refused = sweep->refused_writes[0] + sweep->refused_writes[1] + sweep->refused_writes[2];
    int passed = sweep->state == CCI_SWEEP_RAN && sweep->result == 0;
    if (record->stopped) {
        passed = sweep->state == CCI_SWEEP_RAN && sweep->passes > 0 && refused == 0;
    }
    struct test_point *point = add_point(record, POINT_SWEEP, "sweep", passed ? RESULT_PASS : RESULT_FAIL);
    point->figures.sweep = *sweep;
    if (passed) {
        return;
    }
    if (record->stopped) {
        point->category = "stopped";
        point->directive = DIRECTIVE_ERROR;
        stop_reason(point, record, "");
    } else if (sweep->state == CCI_SWEEP_NO_CPUFREQ) {
        point->category = "no_cpufreq";
        set_reason(point, "no frequency list could be read");
    } else if (refused > 0) {
        point->category = "refused_writes";
        set_reason(point, "the kernel refused %u limit writes", refused);
    } else {
        point->category = "sweep";
        set_reason(point, "the sweep failed (the library's lines say where)");
    }
}

static void add_restore(struct run_record *record, int32_t restore)
{
    enum point_result result = restore == CCI_RESTORE_INCOMPLETE   ? RESULT_FAIL
                               : restore == CCI_RESTORE_NOT_NEEDED ? RESULT_SKIP
                                                                   : RESULT_PASS;
    struct test_point *point = add_point(record, POINT_RESTORE, "restore", result);
    point->figures.restore = restore;
    if (result == RESULT_SKIP) {
        point->directive = DIRECTIVE_SKIP;
        set_reason(point, "nothing to put back");
    } else if (result == RESULT_FAIL) {
        point->category = "restore";
        set_reason(point, "a step of the restore failed, or the run ended before it");
    }
}

/* The pressure run's own pairs (those from its first pair on), its sweep and its restore, or
 * its storm. */
static void add_pressure_points(struct run_record *record, const struct outcome *outcome, int storm)
{
    const cci_pressure_figures *figures = &outcome->pressure;
    uint32_t end = figures->pair_end > COHPROBE_PAIR_SLOTS ? COHPROBE_PAIR_SLOTS : figures->pair_end;
    for (uint32_t i = figures->first_pair; i < end; ++i) {
        add_pair(record, &figures->pairs[i], (int)i, 1, 0);
    }
    if (storm) {
        add_storm_point(record, outcome);
        return;
    }
    add_sweep_and_restore(record, &figures->sweep);
}

void add_sweep_and_restore(struct run_record *record, const cci_sweep_figures *sweep)
{
    add_sweep(record, sweep);
    add_restore(record, sweep->restore);
}

/* The one point of a run that gave no pair; 0 when the run did give its points. */
static int add_run_point(struct run_record *record, const struct outcome *outcome)
{
    struct test_point *point = NULL;
    if (outcome->check_error) {
        point = add_point(record, POINT_RUN, "cohprobe", RESULT_FAIL);
        record->run_state = "error";
        point->category = "device_check";
        set_reason(point, "%s", outcome->error_reason);
    } else if (outcome->stopped_early) {
        point = add_point(record, POINT_RUN, "cohprobe", RESULT_FAIL);
        record->run_state = "stopped";
        point->category = "stopped";
        set_reason(point, "signal %d came before the run started", record->stop_signal);
    } else if (outcome->skipped) {
        point = add_point(record, POINT_RUN, "cohprobe", RESULT_SKIP);
        record->run_state = NULL;
        point->directive = DIRECTIVE_SKIP;
        set_reason(point, "%s", outcome->skip_reason);
    } else if (outcome->refused) {
        point = add_point(record, POINT_RUN, "cohprobe", RESULT_FAIL);
        record->run_state = "refused";
        const char *line = NULL;
        point->category = run_refusal_rule(&line)->category;
        set_reason(point, "%s", line != NULL ? line : "the library refused the run and gave no reason");
    } else {
        return 0;
    }
    if (point->directive == DIRECTIVE_NONE) {
        point->directive = DIRECTIVE_ERROR;
    }
    record->run_point = point;
    return 1;
}

void build_record(const struct outcome *outcome, const struct options *options, struct run_record *record)
{
    memset(record, 0, sizeof(*record));
    record->mode = options->mode;
    record->seconds = options->seconds;
    record->result = outcome->skipped && !outcome->stopped_early && !outcome->check_error ? RESULT_SKIP
                     : outcome->passed                                                    ? RESULT_PASS
                                                                                          : RESULT_FAIL;
    record->stopped = outcome->stopped;
    record->stop_signal = outcome->stop_signal;
    record->elapsed_usec = outcome->elapsed_usec;
    record->have_temp_start = outcome->have_temp_start;
    record->temp_start = outcome->temp_start;
    record->have_temp_end = outcome->have_temp_end;
    record->temp_end = outcome->temp_end;
    record->run_state = outcome->stopped ? "stopped" : "completed";
    record->topology_known = !outcome->discovery_failed;
    add_topology(record);
    record->domains_known = options->mode == MODE_PRESSURE && outcome->domains_known;
    record->domains = outcome->domains;
    if (add_run_point(record, outcome)) {
        return;
    }
    if (options->mode == MODE_SELF_CHECK) {
        add_self_check_points(record);
    } else if (options->mode == MODE_PAIR) {
        add_pair(record, &outcome->pair, 0, outcome->pair_known, 1);
    } else if (options->every_cpu) {
        add_rotation_points(record, outcome);
    } else {
        add_pressure_points(record, outcome, options->storm);
    }
}

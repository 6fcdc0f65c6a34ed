/* The record of a run, built once from the outcome: the formats add no verdict of their own. */
#define _GNU_SOURCE
#include "record.h"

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

const char *run_state_name(int32_t state)
{
    return state == CCI_RUN_REFUSED ? "refused" : state == CCI_RUN_STOPPED ? "stopped" : "completed";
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

static struct test_point *add_point(struct run_record *record, enum point_kind kind, enum point_result result)
{
    struct test_point *point = &record->points[record->point_count++];
    memset(point, 0, sizeof(*point));
    point->kind = kind;
    point->result = result;
    point->ktap_result = result;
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

static void add_pair(struct run_record *record, const cci_pair_figures *figures, int index, int cycles_known)
{
    struct test_point *point =
        add_point(record, POINT_PAIR, figures->outcome == CCI_PAIR_PASSED ? RESULT_PASS : RESULT_FAIL);
    (void)snprintf(point->name, sizeof(point->name), "pair_%d_%d", figures->cpux, figures->cpuy);
    point->figures.pair.index = index;
    point->figures.pair.cycles_known = cycles_known;
    point->figures.pair.figures = *figures;
}

/* The pressure run's own pairs (those from its first pair on), its sweep and its restore. */
static void add_pressure_points(struct run_record *record, const struct outcome *outcome)
{
    const cci_pressure_figures *figures = &outcome->pressure;
    uint32_t first = figures->first_pair;
    uint32_t end = figures->pair_end > COHPROBE_PAIR_SLOTS ? COHPROBE_PAIR_SLOTS : figures->pair_end;
    for (uint32_t i = first; i < end; ++i) {
        add_pair(record, &figures->pairs[i], (int)i, 1);
    }
    const cci_sweep_figures *sweep = &figures->sweep;
    struct test_point *point =
        add_point(record, POINT_SWEEP, sweep->state == CCI_SWEEP_RAN && sweep->result == 0 ? RESULT_PASS : RESULT_FAIL);
    (void)snprintf(point->name, sizeof(point->name), "sweep");
    if (outcome->stopped) {
        point->ktap_result = RESULT_FAIL;
    }
    point->figures.sweep = *sweep;
    enum point_result restored = sweep->restore == CCI_RESTORE_INCOMPLETE   ? RESULT_FAIL
                                 : sweep->restore == CCI_RESTORE_NOT_NEEDED ? RESULT_SKIP
                                                                            : RESULT_PASS;
    point = add_point(record, POINT_RESTORE, restored);
    (void)snprintf(point->name, sizeof(point->name), "restore");
    point->figures.restore = sweep->restore;
    if (restored == RESULT_SKIP) {
        point->directive = DIRECTIVE_SKIP;
        (void)snprintf(point->reason, sizeof(point->reason), "nothing to put back");
    }
    record->run_state = figures->state;
}

static void add_skip(struct run_record *record, const struct outcome *outcome)
{
    struct test_point *point = add_point(record, POINT_RUN, RESULT_SKIP);
    (void)snprintf(point->name, sizeof(point->name), "cohprobe");
    point->directive = DIRECTIVE_SKIP;
    (void)snprintf(point->reason, sizeof(point->reason), "%s", outcome->skip_reason);
    record->skip_reason = point->reason;
}

void build_record(const struct outcome *outcome, const struct options *options, struct run_record *record)
{
    memset(record, 0, sizeof(*record));
    record->mode = options->mode;
    record->seconds = options->seconds;
    record->result = outcome->skipped ? RESULT_SKIP : outcome->passed ? RESULT_PASS : RESULT_FAIL;
    record->stopped = outcome->stopped;
    record->stop_signal = outcome->stop_signal;
    record->elapsed_usec = outcome->elapsed_usec;
    record->have_temp_start = outcome->have_temp_start;
    record->temp_start = outcome->temp_start;
    record->have_temp_end = outcome->have_temp_end;
    record->temp_end = outcome->temp_end;
    record->run_state = CCI_RUN_NONE;
    add_topology(record);
    if (outcome->skipped) {
        add_skip(record, outcome);
    } else if (options->mode == MODE_PAIR) {
        add_pair(record, &outcome->pair, 0, outcome->pair_known);
    } else {
        add_pressure_points(record, outcome);
    }
}

/* The text: the library's own lines first, then the verdict and a table of the pairs. */
#define _GNU_SOURCE
#include "formats.h"
#include "storm.h"

static void text_pair(FILE *out, int ordinal, const struct test_point *point)
{
    const cci_pair_figures *pair = &point->figures.pair.figures;
    char cpus[24];
    char cycles[24] = "-";
    char rate[24] = "-";
    (void)snprintf(cpus, sizeof(cpus), "%d,%d", pair->cpux, pair->cpuy);
    if (point->figures.pair.cycles_known) {
        (void)snprintf(cycles, sizeof(cycles), "%llu", (unsigned long long)pair->cycles);
        if (pair->elapsed_usec > 0) {
            (void)snprintf(rate, sizeof(rate), "%.1f", (double)pair->cycles / pair_seconds(pair));
        }
    }
    (void)fprintf(out, "%-5d %-9s %-8s %12s %12.3f %12s  %s\n", ordinal, cpus,
                  point->result == RESULT_PASS ? "pass" : "fail", cycles, pair_seconds(pair), rate,
                  point->result == RESULT_PASS ? "-" : point->reason);
}

static void text_sweep(FILE *out, const struct test_point *point)
{
    const cci_sweep_figures *sweep = &point->figures.sweep;
    (void)fprintf(out, "sweep: %s, %u passes, refused writes %u %u %u, ", sweep_state_name(sweep->state), sweep->passes,
                  sweep->refused_writes[0], sweep->refused_writes[1], sweep->refused_writes[2]);
    if (point->result == RESULT_SKIP) {
        (void)fprintf(out, "skip: %s\n", point->reason);
    } else {
        (void)fprintf(out, "%s\n", point->result == RESULT_PASS ? "pass" : "fail");
    }
}

static void text_points(FILE *out, const struct run_record *record)
{
    if (record->mode != MODE_SELF_CHECK) {
        (void)fprintf(out, "%-5s %-9s %-8s %12s %12s %12s  %s\n", "pair", "cpus", "result", "cycles", "seconds",
                      "cycles/s", "detail");
    }
    int pairs = 0;
    for (int i = 0; i < record->point_count; ++i) {
        const struct test_point *point = &record->points[i];
        if (point->kind == POINT_PAIR) {
            text_pair(out, ++pairs, point);
        } else if (point->kind == POINT_SWEEP) {
            text_sweep(out, point);
        } else if (point->kind == POINT_SELF_CHECK) {
            (void)fprintf(out, "%s: %s, %s\n", point->name, point->result == RESULT_PASS ? "pass" : "fail",
                          point->reason);
        } else if (point->kind == POINT_RESTORE) {
            (void)fprintf(out, "restore: %s\n", restore_name(point->figures.restore));
        } else if (point->kind == POINT_STORM) {
            text_storm(out, point);
        }
    }
}

void write_text(FILE *out, const struct run_record *record)
{
    const struct test_point *run = record->run_point;
    if (run != NULL && run->result == RESULT_SKIP) {
        (void)fprintf(out, "[%s]skip: %s\n", program, run->reason);
        return;
    }
    const char *what = record->mode == MODE_PRESSURE     ? "cci pressure test"
                       : record->mode == MODE_SELF_CHECK ? "cci self-check"
                                                         : "cci test";
    (void)fprintf(out, "[main]%s %s!\n", what, record->result == RESULT_PASS ? "pass" : "fail");
    if (run != NULL) {
        (void)fprintf(out, "run %s (%s): %s\n", record->run_state, run->category, run->reason);
    } else {
        text_points(out, record);
    }
    if (record->stopped) {
        (void)fprintf(out, "stopped by signal %d\n", record->stop_signal);
    }
}

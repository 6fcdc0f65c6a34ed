/* The text: the library's own lines first, then the verdict and a table of the pairs. */
#define _GNU_SOURCE
#include "formats.h"

static void text_pair(FILE *out, int ordinal, const struct test_point *point)
{
    const cci_pair_figures *pair = &point->figures.pair.figures;
    char cpus[24];
    char cycles[24] = "-";
    char rate[24] = "-";
    char detail[128] = "-";
    (void)snprintf(cpus, sizeof(cpus), "%d,%d", pair->cpux, pair->cpuy);
    if (point->figures.pair.cycles_known) {
        (void)snprintf(cycles, sizeof(cycles), "%llu", (unsigned long long)pair->cycles);
        if (pair->elapsed_usec > 0) {
            (void)snprintf(rate, sizeof(rate), "%.1f", (double)pair->cycles / pair_seconds(pair));
        }
    }
    if (pair->mismatch_seen) {
        (void)snprintf(detail, sizeof(detail), "fail step %d, offset %u, expected 0x%02x, read 0x%02x", pair->fail_step,
                       pair->mismatch_offset, pair->expected, pair->found);
    } else if (pair->outcome == CCI_PAIR_FAILED) {
        (void)snprintf(detail, sizeof(detail), "fail step %d", pair->fail_step);
    } else if (point->result != RESULT_PASS) {
        (void)snprintf(detail, sizeof(detail), "%s", pair_outcome_name(pair->outcome));
    }
    (void)fprintf(out, "%-5d %-9s %-8s %12s %12.3f %12s  %s\n", ordinal, cpus,
                  point->result == RESULT_PASS ? "pass" : "fail", cycles, pair_seconds(pair), rate, detail);
}

static void text_sweep(FILE *out, const struct test_point *point)
{
    const cci_sweep_figures *sweep = &point->figures.sweep;
    (void)fprintf(out, "sweep: %s, %u passes, refused writes %u %u %u, %s\n", sweep_state_name(sweep->state),
                  sweep->passes, sweep->refused_writes[0], sweep->refused_writes[1], sweep->refused_writes[2],
                  point->result == RESULT_PASS ? "pass" : "fail");
}

void write_text(FILE *out, const struct run_record *record)
{
    if (record->skip_reason != NULL) {
        (void)fprintf(out, "[%s]skip: %s\n", program, record->skip_reason);
        return;
    }
    const char *what = record->mode == MODE_PRESSURE ? "cci pressure test" : "cci test";
    (void)fprintf(out, "[main]%s %s!\n", what, record->result == RESULT_PASS ? "pass" : "fail");
    (void)fprintf(out, "%-5s %-9s %-8s %12s %12s %12s  %s\n", "pair", "cpus", "result", "cycles", "seconds", "cycles/s",
                  "detail");
    int pairs = 0;
    for (int i = 0; i < record->point_count; ++i) {
        const struct test_point *point = &record->points[i];
        if (point->kind == POINT_PAIR) {
            text_pair(out, ++pairs, point);
        } else if (point->kind == POINT_SWEEP) {
            text_sweep(out, point);
        } else if (point->kind == POINT_RESTORE) {
            (void)fprintf(out, "restore: %s\n", restore_name(point->figures.restore));
        }
    }
    if (record->run_state == CCI_RUN_REFUSED) {
        (void)fprintf(out, "run refused before any pair started\n");
    }
    if (record->stopped) {
        (void)fprintf(out, "stopped by signal %d\n", record->stop_signal);
    }
}

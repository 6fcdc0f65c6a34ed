/* KTAP version 1: a plan, one result line per test point, the figures as diagnostics before it. */
#define _GNU_SOURCE
#include "formats.h"
#include "storm.h"

static const char *directive_name(enum point_directive directive)
{
    static const char *const names[] = {[DIRECTIVE_NONE] = NULL,
                                        [DIRECTIVE_SKIP] = "SKIP",
                                        [DIRECTIVE_ERROR] = "ERROR",
                                        [DIRECTIVE_TIMEOUT] = "TIMEOUT"};
    return names[directive];
}

static void ktap_point(FILE *out, int number, const struct test_point *point)
{
    const char *directive = directive_name(point->directive);
    (void)fprintf(out, "%s %d %s", point->result == RESULT_FAIL ? "not ok" : "ok", number, point->name);
    if (directive != NULL) {
        (void)fprintf(out, " # %s %s", directive, point->reason);
    }
    (void)fputc('\n', out);
}

static void ktap_pair_diagnostics(FILE *out, const struct test_point *point)
{
    const cci_pair_figures *pair = &point->figures.pair.figures;
    const char *name = point->name;
    if (point->figures.pair.cycles_known) {
        (void)fprintf(out, "# %s cycles %llu seconds %.6f cycles_per_second %.1f\n", name,
                      (unsigned long long)pair->cycles, pair_seconds(pair),
                      pair->elapsed_usec > 0 ? (double)pair->cycles / pair_seconds(pair) : 0.0);
    } else {
        (void)fprintf(out, "# %s cycles unknown seconds %.6f\n", name, pair_seconds(pair));
    }
    if (pair->mismatch_seen) {
        (void)fprintf(out, "# %s offset %u expected 0x%02x read 0x%02x\n", name, pair->mismatch_offset, pair->expected,
                      pair->found);
    }
}

/* What the run stressed, in one line before the sweep's (or the storm's) point: the rule of its
 * clusters, the idle switch, and each policy swept with its windows. */
static void ktap_domains_diagnostic(FILE *out, const struct run_record *record)
{
    const cci_domain_figures *domains = &record->domains;
    (void)fprintf(out, "# domains clusters by %s, idle %s;", cluster_rule_name(domains->cluster_rule),
                  idle_switch_name(domains->idle));
    uint32_t count =
        domains->policy_count < COHPROBE_DOMAIN_POLICY_SLOTS ? domains->policy_count : COHPROBE_DOMAIN_POLICY_SLOTS;
    for (uint32_t i = 0; i < count; ++i) {
        const cci_domain_policy_figures *policy = &domains->policies[i];
        (void)fprintf(out, "%s policy%d %s %u windows", i == 0 ? "" : ",", policy->policy,
                      policy->swept ? "swept" : "not swept", policy->windows);
        if (policy->refused_writes != 0) {
            (void)fprintf(out, " %u refused", policy->refused_writes);
        }
    }
    (void)fprintf(out, "%s\n", count == 0 ? " no policy" : "");
}

static void ktap_diagnostics(FILE *out, const struct run_record *record, const struct test_point *point)
{
    if ((point->kind == POINT_SWEEP || point->kind == POINT_STORM) && record->domains_known) {
        ktap_domains_diagnostic(out, record);
    }
    if (point->kind == POINT_SELF_CHECK) {
        if (point->injected.step != 0) {
            (void)fprintf(out, "# %s fault at step %d of cycle %llu, byte %u%s\n", point->name,
                          (int)point->injected.step, (unsigned long long)point->injected.cycle,
                          (unsigned)point->injected.offset, point->injected.pressure ? ", in a pressure run" : "");
        }
        ktap_pair_diagnostics(out, point);
        if (point->category == NULL) {
            (void)fprintf(out, "# %s %s\n", point->name, point->reason);
        }
    } else if (point->kind == POINT_PAIR) {
        ktap_pair_diagnostics(out, point);
    } else if (point->kind == POINT_SWEEP) {
        const cci_sweep_figures *sweep = &point->figures.sweep;
        (void)fprintf(out, "# sweep %s passes %u refused_writes %u %u %u\n", sweep_state_name(sweep->state),
                      sweep->passes, sweep->refused_writes[0], sweep->refused_writes[1], sweep->refused_writes[2]);
    } else if (point->kind == POINT_RESTORE) {
        (void)fprintf(out, "# restore %s\n", restore_name(point->figures.restore));
    } else if (point->kind == POINT_STORM) {
        ktap_storm_diagnostics(out, point);
    } else if (record->run_state != NULL) {
        (void)fprintf(out, "# %s run %s\n", point->name, record->run_state);
    }
    if (point->category != NULL) {
        (void)fprintf(out, "# %s %s: %s\n", point->name, point->category, point->reason);
    }
}

void write_ktap(FILE *out, const struct run_record *record)
{
    (void)fprintf(out, "KTAP version 1\n");
    /* A run skipped as a whole has no test point: kselftest's own form, an empty plan that says
     * why, which TAP's parsers read as a skip of the whole file. */
    if (record->run_point != NULL && record->run_point->result == RESULT_SKIP) {
        (void)fprintf(out, "1..0 # SKIP %s\n", record->run_point->reason);
        return;
    }
    (void)fprintf(out, "1..%d\n", record->point_count);
    (void)fprintf(out, "# %s %s, library %s, %s for %u s\n", program, COHPROBE_VERSION_TEXT, get_cohprobe_version(),
                  record->mode == MODE_PRESSURE     ? "pressure run"
                  : record->mode == MODE_SELF_CHECK ? "self-check"
                                                    : "pair test",
                  record->seconds);
    for (int i = 0; i < record->point_count; ++i) {
        ktap_diagnostics(out, record, &record->points[i]);
        ktap_point(out, i + 1, &record->points[i]);
    }
    if (record->stopped) {
        (void)fprintf(out, "# stopped by signal %d\n", record->stop_signal);
    }
}

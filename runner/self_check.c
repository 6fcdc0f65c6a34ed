/* The self-check's checks, each a real run of the library with its fault armed or disarmed. */
#define _GNU_SOURCE
#include "self_check.h"

#include "runs.h"

#include <stdio.h>
#include <string.h>

/* The faults: every checked step once in a pair test, each in its own cycle and at its own end of
 * the buffer, then one in a pressure run. Each cycle lies before the first time check (every 10th
 * cycle) of a test given no time, so that a fault not made lets its test pass within ten cycles:
 * the self-check fails at once, never after a long run. */
struct self_check_case {
    const char *name;
    uint64_t cycle; /* 0: no fault, the clean pair test */
    int32_t step;
    uint32_t offset;
    int pressure;
};

static const struct self_check_case cases[] = {
    {"self_check_step_2", 3, 2, 0, 0},     {"self_check_step_3", 5, 3, 511, 0}, {"self_check_step_4", 7, 4, 1023, 0},
    {"self_check_pressure", 4, 3, 100, 1}, {"self_check_clean", 0, 0, 0, 0},
};

#define CASE_COUNT (sizeof(cases) / sizeof(cases[0]))

/* What each check found, kept for the record. */
struct check_result {
    int ran;
    int passed;
    const char *category;
    char reason[256];
    int cpux;
    int cpuy;
    int cycles_known;
    cci_pair_figures figures;
};

static struct check_result results[CASE_COUNT];

/* Whether the pair came back failed exactly as the fault must make it fail. */
static int caught(const struct self_check_case *c, const cci_pair_figures *pair)
{
    return pair->outcome == CCI_PAIR_FAILED && pair->category == CCI_PAIR_CATEGORY_COHERENCY &&
           pair->fail_step == c->step && pair->cycles == c->cycle && pair->mismatch_seen &&
           pair->mismatch_offset == c->offset && (uint8_t)(pair->expected ^ pair->found) == 0x01;
}

static void judge_fault(const struct self_check_case *c, struct check_result *result)
{
    const cci_pair_figures *pair = &result->figures;
    result->passed = caught(c, pair);
    if (result->passed) {
        (void)snprintf(result->reason, sizeof(result->reason),
                       "the fault at step %d of cycle %llu, byte %u, was caught there (expected 0x%02x, read 0x%02x)",
                       (int)c->step, (unsigned long long)c->cycle, (unsigned)c->offset, pair->expected, pair->found);
        return;
    }
    result->category = "not_caught";
    if (pair->outcome == CCI_PAIR_PASSED) {
        (void)snprintf(result->reason, sizeof(result->reason),
                       "the fault at step %d of cycle %llu, byte %u, was not caught: the pair test passed",
                       (int)c->step, (unsigned long long)c->cycle, (unsigned)c->offset);
    } else {
        (void)snprintf(result->reason, sizeof(result->reason),
                       "the fault at step %d of cycle %llu, byte %u, came back as %s in cycle %llu at step %d, byte %u",
                       (int)c->step, (unsigned long long)c->cycle, (unsigned)c->offset,
                       pair_outcome_name(pair->outcome), (unsigned long long)pair->cycles, (int)pair->fail_step,
                       pair->mismatch_seen ? (unsigned)pair->mismatch_offset : 0u);
    }
}

static void run_pair_check(const struct options *options, const struct self_check_case *c, struct check_result *result)
{
    struct options pair_options = *options;
    pair_options.mode = MODE_PAIR;
    pair_options.cpux = result->cpux;
    pair_options.cpuy = result->cpuy;
    /* The faults' tests end at their fault; the clean one runs the time asked. */
    pair_options.seconds = c->cycle != 0 ? 0 : options->seconds;
    static struct outcome pair;
    memset(&pair, 0, sizeof(pair));
    run_pair(&pair_options, &pair);
    result->figures = pair.pair;
    result->cycles_known = pair.pair_known;
    if (c->cycle != 0) {
        judge_fault(c, result);
        return;
    }
    result->passed = pair.passed && pair.pair.outcome == CCI_PAIR_PASSED;
    if (result->passed) {
        (void)snprintf(result->reason, sizeof(result->reason), "%llu clean cycles passed",
                       (unsigned long long)pair.pair.cycles);
    } else {
        result->category = "clean_failed";
        (void)snprintf(result->reason, sizeof(result->reason), "the pair test without a fault came back %s",
                       pair_outcome_name(pair.pair.outcome));
    }
}

/* The pressure run's other pairs must pass, its sweep pass and its restore put the device back. */
static void run_pressure_check(const struct options *options, const struct self_check_case *c,
                               struct check_result *result, struct outcome *outcome)
{
    struct options pressure_options = *options;
    pressure_options.mode = MODE_PRESSURE;
    pressure_options.seconds = 0;
    static struct outcome pressure;
    memset(&pressure, 0, sizeof(pressure));
    run_pressure(&pressure_options, &pressure);
    /* The run's own figures: what its sweep did to the device is the run's metadata. */
    outcome->pressure = pressure.pressure;
    const cci_pressure_figures *figures = &pressure.pressure;
    uint32_t armed = figures->first_pair;
    if (figures->state == CCI_RUN_REFUSED || armed >= COHPROBE_PAIR_SLOTS) {
        result->category = "refused";
        (void)snprintf(result->reason, sizeof(result->reason), "the pressure run was refused");
        return;
    }
    result->figures = figures->pairs[armed];
    result->cycles_known = 1;
    judge_fault(c, result);
    if (!result->passed) {
        return;
    }
    uint32_t end = figures->pair_end > COHPROBE_PAIR_SLOTS ? COHPROBE_PAIR_SLOTS : figures->pair_end;
    for (uint32_t i = armed + 1; i < end; ++i) {
        if (figures->pairs[i].outcome != CCI_PAIR_PASSED) {
            result->passed = 0;
            result->category = "clean_failed";
            (void)snprintf(result->reason, sizeof(result->reason), "pair %d,%d without a fault came back %s",
                           figures->pairs[i].cpux, figures->pairs[i].cpuy,
                           pair_outcome_name(figures->pairs[i].outcome));
            return;
        }
    }
    if (figures->sweep.state != CCI_SWEEP_RAN || figures->sweep.result != 0 ||
        figures->sweep.restore == CCI_RESTORE_INCOMPLETE) {
        result->passed = 0;
        result->category = "sweep";
        (void)snprintf(result->reason, sizeof(result->reason), "the sweep %s, its restore %s",
                       figures->sweep.state == CCI_SWEEP_RAN && figures->sweep.result == 0 ? "passed" : "failed",
                       restore_name(figures->sweep.restore));
    }
}

void run_self_check(const struct options *options, struct outcome *outcome)
{
    const cpu_topo_config *topo = &g_cpu_topo_config;
    uint32_t first = (uint32_t)g_index;
    int all_passed = 1;
    memset(results, 0, sizeof(results));
    for (size_t i = 0; i < CASE_COUNT; ++i) {
        const struct self_check_case *c = &cases[i];
        struct check_result *result = &results[i];
        result->cpux = (int)topo->cci_pair_x[first];
        result->cpuy = (int)topo->cci_pair_y[first];
        if (stop_seen()) {
            all_passed = 0;
            continue;
        }
        if (cci_arm_self_check(result->cpux, result->cpuy, c->cycle, c->step, c->offset) != 0) {
            result->ran = 1;
            result->category = "arm";
            (void)snprintf(result->reason, sizeof(result->reason), "the library refused to arm the fault");
            all_passed = 0;
            continue;
        }
        result->ran = 1;
        if (c->pressure) {
            run_pressure_check(options, c, result, outcome);
        } else {
            run_pair_check(options, c, result);
        }
        all_passed = all_passed && result->passed;
    }
    (void)cci_arm_self_check(0, 0, 0, 0, 0);
    outcome->passed = all_passed;
}

void add_self_check_points(struct run_record *record)
{
    for (size_t i = 0; i < CASE_COUNT && record->point_count < RECORD_POINT_SLOTS; ++i) {
        const struct self_check_case *c = &cases[i];
        const struct check_result *result = &results[i];
        struct test_point *point =
            add_point(record, POINT_SELF_CHECK, c->name, result->ran && result->passed ? RESULT_PASS : RESULT_FAIL);
        point->injected.cycle = c->cycle;
        point->injected.step = c->step;
        point->injected.offset = c->offset;
        point->injected.pressure = c->pressure;
        point->figures.pair.figures = result->figures;
        point->figures.pair.figures.cpux = result->cpux;
        point->figures.pair.figures.cpuy = result->cpuy;
        point->figures.pair.cycles_known = result->cycles_known;
        if (!result->ran) {
            point->category = "stopped";
            point->directive = DIRECTIVE_ERROR;
            (void)snprintf(point->reason, sizeof(point->reason), "not run: stopped by signal %d", record->stop_signal);
        } else {
            point->category = result->passed ? NULL : result->category;
            (void)snprintf(point->reason, sizeof(point->reason), "%s", result->reason);
        }
    }
}

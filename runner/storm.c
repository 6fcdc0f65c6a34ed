/* The pressure run with the DVFS storm beside its pairs, from the command line to the record. */
#define _GNU_SOURCE
#include "storm.h"

#include "formats.h"

#include <inttypes.h>
#include <string.h>

int take_dwell(const char *value, struct options *options)
{
    /* Longest suffix first: "ms" before "s". */
    static const struct {
        const char *unit;
        unsigned long long usec;
    } units[] = {{"ms", 1000ull}, {"s", 1000000ull}, {"m", 60000000ull}, {"h", 3600000000ull}};
    size_t length = strlen(value);
    unsigned long long scale = 1000000ull;
    for (size_t i = 0; i < sizeof(units) / sizeof(units[0]); ++i) {
        size_t unit_length = strlen(units[i].unit);
        if (length > unit_length && strcmp(value + length - unit_length, units[i].unit) == 0) {
            scale = units[i].usec;
            length -= unit_length;
            break;
        }
    }
    char digits[24];
    unsigned long long count = 0;
    int usable = length < sizeof(digits);
    if (usable) {
        memcpy(digits, value, length);
        digits[length] = '\0';
        usable = parse_number(digits, UINT32_MAX / scale, &count) == 0 && count > 0;
    }
    if (!usable) {
        return usage_error("--dwell takes a whole number above 0 with ms, s, m or h (2ms, 1s), or whole seconds, "
                           "at most %" PRIu32 " microseconds in all, not '%s'",
                           UINT32_MAX, value);
    }
    options->dwell_usec = (uint32_t)(count * scale);
    return 0;
}

int check_storm_options(const struct options *options)
{
    if (options->storm && options->mode != MODE_PRESSURE) {
        return usage_error("--storm goes with --pressure");
    }
    if (options->dwell_usec != 0 && !options->storm) {
        return usage_error("--dwell goes with --storm");
    }
    return 0;
}

void take_storm_figures(struct outcome *outcome)
{
    outcome->storm_known = get_dvfs_storm_figures(&outcome->storm) == 0;
}

const char *storm_state_name(int32_t state)
{
    switch (state) {
    case DVFS_STORM_RUNNING:
        return "running";
    case DVFS_STORM_DONE:
        return "done";
    case DVFS_STORM_NO_CPUFREQ:
        return "no_cpufreq";
    case DVFS_STORM_REFUSED:
        return "refused";
    case DVFS_STORM_STOPPED:
        return "stopped";
    default:
        return "not_run";
    }
}

const char *dwell_source_name(int32_t source)
{
    switch (source) {
    case DVFS_STORM_DWELL_GIVEN:
        return "given";
    case DVFS_STORM_DWELL_LATENCY:
        return "latency";
    case DVFS_STORM_DWELL_FLOOR:
        return "floor";
    case DVFS_STORM_DWELL_UNKNOWN:
        return "unknown_latency";
    default:
        return "none";
    }
}

const char *pairs_source_name(int32_t source)
{
    return source == DVFS_STORM_PAIRS_TRANS_TABLE ? "trans_table" : source == DVFS_STORM_PAIRS_STEPS ? "steps" : "none";
}

static unsigned long long refused_writes(const dvfs_storm_figures *storm)
{
    unsigned long long refused = 0;
    for (uint32_t i = 0; i < storm->policy_count && i < COHPROBE_STORM_POLICY_SLOTS; ++i) {
        refused += storm->policies[i].refused_writes;
    }
    return refused;
}

/* The policy that took none of its writes, or NULL. */
static const dvfs_storm_policy_figures *policy_refusing_all(const dvfs_storm_figures *storm)
{
    for (uint32_t i = 0; i < storm->policy_count && i < COHPROBE_STORM_POLICY_SLOTS; ++i) {
        const dvfs_storm_policy_figures *policy = &storm->policies[i];
        if (policy->pairs_total > 0 && policy->refused_writes > 0 && policy->steps_made == 0) {
            return policy;
        }
    }
    return NULL;
}

/* A stop does not undo the steps made: a storm cut short passes when every write it made was
 * taken. */
static int storm_passed(const struct run_record *record, const dvfs_storm_figures *storm)
{
    if (record->stopped) {
        return storm->state == DVFS_STORM_STOPPED && refused_writes(storm) == 0;
    }
    return storm->state == DVFS_STORM_DONE && storm->result == 0;
}

void add_storm_point(struct run_record *record, const struct outcome *outcome)
{
    const dvfs_storm_figures *storm = &outcome->storm;
    int passed = outcome->storm_known && storm_passed(record, storm);
    struct test_point *point = add_point(record, POINT_STORM, "storm", passed ? RESULT_PASS : RESULT_FAIL);
    if (outcome->storm_known) {
        point->figures.storm = *storm;
    }
    if (passed) {
        return;
    }
    const dvfs_storm_policy_figures *refusing = outcome->storm_known ? policy_refusing_all(storm) : NULL;
    unsigned long long refused = outcome->storm_known ? refused_writes(storm) : 0;
    if (refusing != NULL) {
        point->category = "refused_writes";
        set_reason(point, "the policy of cpu%d refused every write, the first with errno %d", (int)refusing->first_cpu,
                   (int)refusing->first_refused_errno);
    } else if (refused > 0) {
        point->category = "refused_writes";
        set_reason(point, "the kernel refused %llu limit writes", refused);
    } else if (record->stopped) {
        point->category = "stopped";
        point->directive = DIRECTIVE_ERROR;
        set_reason(point, "stopped by signal %d", record->stop_signal);
    } else if (outcome->storm_known && storm->state == DVFS_STORM_NO_CPUFREQ) {
        point->category = "no_cpufreq";
        set_reason(point, "no cpufreq policy has two operating points");
    } else {
        point->category = "storm";
        set_reason(point, "the storm %s (the library's lines say why)",
                   outcome->storm_known && storm->state == DVFS_STORM_REFUSED ? "was refused before it wrote"
                                                                              : "failed");
    }
}

size_t append_storm_progress(char *line, size_t size, size_t used)
{
    dvfs_storm_figures storm;
    if (get_dvfs_storm_figures(&storm) != 0 || storm.state != DVFS_STORM_RUNNING) {
        return used;
    }
    for (uint32_t i = 0; i < storm.policy_count && i < COHPROBE_STORM_POLICY_SLOTS; ++i) {
        int written = snprintf(line + used, size - used, "; storm cpu%d: %llu steps", (int)storm.policies[i].first_cpu,
                               (unsigned long long)storm.policies[i].steps_made);
        if (written <= 0 || (size_t)written >= size - used) {
            break;
        }
        used += (size_t)written;
    }
    return used;
}

static const dvfs_storm_policy_figures *storm_policy(const struct test_point *point, uint32_t i)
{
    return &point->figures.storm.policies[i];
}

static uint32_t policy_count(const struct test_point *point)
{
    uint32_t count = point->figures.storm.policy_count;
    return count < COHPROBE_STORM_POLICY_SLOTS ? count : COHPROBE_STORM_POLICY_SLOTS;
}

void ktap_storm_diagnostics(FILE *out, const struct test_point *point)
{
    const dvfs_storm_figures *storm = &point->figures.storm;
    (void)fprintf(out, "# storm %s seconds %.3f highest_millicelsius ", storm_state_name(storm->state),
                  (double)storm->elapsed_usec / 1e6);
    if (storm->temp_known) {
        (void)fprintf(out, "%d\n", (int)storm->temp_highest);
    } else {
        (void)fprintf(out, "unknown\n");
    }
    for (uint32_t i = 0; i < policy_count(point); ++i) {
        const dvfs_storm_policy_figures *policy = storm_policy(point, i);
        (void)fprintf(out, "# storm cpu%d points %u transitions_asked %llu kernel_transitions ", (int)policy->first_cpu,
                      policy->points, (unsigned long long)policy->steps_asked);
        if (policy->kernel_counted) {
            (void)fprintf(out, "%llu", (unsigned long long)policy->kernel_transitions);
        } else {
            (void)fprintf(out, "not counted");
        }
        (void)fprintf(out, " pairs_crossed %u of %u (%s) dwell_usec %u (%s) refused_writes %llu\n",
                      policy->pairs_crossed, policy->pairs_total, pairs_source_name(policy->pairs_source),
                      policy->dwell_usec, dwell_source_name(policy->dwell_source),
                      (unsigned long long)policy->refused_writes);
    }
}

void text_storm(FILE *out, const struct test_point *point)
{
    const dvfs_storm_figures *storm = &point->figures.storm;
    (void)fprintf(out, "storm: %s, %.3f s, highest temperature ", storm_state_name(storm->state),
                  (double)storm->elapsed_usec / 1e6);
    if (storm->temp_known) {
        (void)fprintf(out, "%.1f C", (double)storm->temp_highest / 1000.0);
    } else {
        (void)fprintf(out, "unknown");
    }
    (void)fprintf(out, ", %s\n", point->result == RESULT_PASS ? "pass" : point->reason);
    for (uint32_t i = 0; i < policy_count(point); ++i) {
        const dvfs_storm_policy_figures *policy = storm_policy(point, i);
        char counted[32] = "not counted by the kernel";
        if (policy->kernel_counted) {
            (void)snprintf(counted, sizeof(counted), "%llu counted by the kernel",
                           (unsigned long long)policy->kernel_transitions);
        }
        (void)fprintf(out,
                      "  policy of cpu%d: %u points, %llu transitions asked, %s, %u of %u ordered pairs crossed (%s), "
                      "dwell %u us (%s), %llu refused writes\n",
                      (int)policy->first_cpu, policy->points, (unsigned long long)policy->steps_asked, counted,
                      policy->pairs_crossed, policy->pairs_total, pairs_source_name(policy->pairs_source),
                      policy->dwell_usec, dwell_source_name(policy->dwell_source),
                      (unsigned long long)policy->refused_writes);
    }
}

static void json_storm_policy(FILE *out, const dvfs_storm_policy_figures *policy)
{
    (void)fprintf(out,
                  "{\"first_cpu\": %d, \"points\": %u, \"transitions_asked\": %llu, \"steps_made\": %llu, "
                  "\"kernel_transitions\": ",
                  (int)policy->first_cpu, policy->points, (unsigned long long)policy->steps_asked,
                  (unsigned long long)policy->steps_made);
    if (policy->kernel_counted) {
        (void)fprintf(out, "%llu", (unsigned long long)policy->kernel_transitions);
    } else {
        (void)fprintf(out, "null");
    }
    (void)fprintf(out,
                  ", \"pairs_crossed\": %u, \"pairs_total\": %u, \"pairs_source\": \"%s\", \"dwell_usec\": %u, "
                  "\"dwell_source\": \"%s\", \"refused_writes\": %llu, \"first_refused_errno\": %d}",
                  policy->pairs_crossed, policy->pairs_total, pairs_source_name(policy->pairs_source),
                  policy->dwell_usec, dwell_source_name(policy->dwell_source),
                  (unsigned long long)policy->refused_writes, (int)policy->first_refused_errno);
}

void json_storm(FILE *out, const struct run_record *record)
{
    const struct test_point *point = find_point(record, POINT_STORM);
    if (point == NULL) {
        (void)fprintf(out, "null");
        return;
    }
    const dvfs_storm_figures *storm = &point->figures.storm;
    (void)fprintf(out, "{\"state\": \"%s\", \"result\": \"%s\", ", storm_state_name(storm->state),
                  point->result == RESULT_PASS ? "pass" : "fail");
    json_why(out, point);
    (void)fprintf(out, ", \"seconds\": %.6f, \"highest_millicelsius\": ", (double)storm->elapsed_usec / 1e6);
    if (storm->temp_known) {
        (void)fprintf(out, "%d", (int)storm->temp_highest);
    } else {
        (void)fprintf(out, "null");
    }
    (void)fprintf(out, ", \"policies\": [");
    for (uint32_t i = 0; i < policy_count(point); ++i) {
        (void)fprintf(out, "%s", i == 0 ? "" : ", ");
        json_storm_policy(out, storm_policy(point, i));
    }
    (void)fprintf(out, "]}");
}

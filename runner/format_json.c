/* JSON, as runner/cohprobe-run.schema.json describes it. */
#define _GNU_SOURCE
#include "every_cpu.h"
#include "formats.h"
#include "storm.h"

#define JSON_SCHEMA_VERSION 4

void json_string(FILE *out, const char *text)
{
    (void)fputc('"', out);
    for (const unsigned char *c = (const unsigned char *)text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') {
            (void)fprintf(out, "\\%c", *c);
        } else if (*c < 0x20) {
            (void)fprintf(out, "\\u%04x", *c);
        } else {
            (void)fputc(*c, out);
        }
    }
    (void)fputc('"', out);
}

static void json_string_or_null(FILE *out, const char *text)
{
    if (text != NULL) {
        json_string(out, text);
    } else {
        (void)fprintf(out, "null");
    }
}

/* The value, or null where it is not known. */
static void json_int_or_null(FILE *out, int have, long long value)
{
    if (have) {
        (void)fprintf(out, "%lld", value);
    } else {
        (void)fprintf(out, "null");
    }
}

/* A point's category and reason: null for a point that passed. */
void json_why(FILE *out, const struct test_point *point)
{
    (void)fprintf(out, "\"category\": ");
    json_string_or_null(out, point->category);
    (void)fprintf(out, ", \"reason\": ");
    json_string_or_null(out, point->category != NULL ? point->reason : NULL);
}

static void json_topology(FILE *out, const struct run_record *record)
{
    if (!record->topology_known) {
        (void)fprintf(out, "  \"topology\": null,\n");
        return;
    }
    (void)fprintf(out, "  \"topology\": {\"clusters\": [");
    for (int i = 0; i < record->cluster_count; ++i) {
        const struct cluster_entry *cluster = &record->clusters[i];
        (void)fprintf(out, "%s{\"index\": %u, \"name\": ", i == 0 ? "" : ", ", cluster->index);
        json_string(out, cluster->name);
        (void)fprintf(out, ", \"first_cpu\": %u, \"cpus\": %u}", cluster->first_cpu, cluster->cpus);
    }
    (void)fprintf(out, "], \"pairs\": [");
    for (int i = 0; i < record->topology_pair_count; ++i) {
        (void)fprintf(out, "%s[%u, %u]", i == 0 ? "" : ", ", record->topology_pairs[i][0],
                      record->topology_pairs[i][1]);
    }
    (void)fprintf(out, "]},\n");
}

static void json_pair(FILE *out, const struct test_point *point)
{
    const cci_pair_figures *pair = &point->figures.pair.figures;
    int cycles_known = point->figures.pair.cycles_known;
    (void)fprintf(out, "    {\"index\": %d, \"cpus\": [%d, %d], \"result\": \"%s\", \"outcome\": \"%s\", ",
                  point->figures.pair.index, pair->cpux, pair->cpuy, point->result == RESULT_PASS ? "pass" : "fail",
                  pair_outcome_name(pair->outcome));
    json_why(out, point);
    (void)fprintf(out, ", ");
    if (cycles_known) {
        (void)fprintf(out, "\"cycles\": %llu, ", (unsigned long long)pair->cycles);
    } else {
        (void)fprintf(out, "\"cycles\": null, ");
    }
    (void)fprintf(out, "\"seconds\": %.6f, ", pair_seconds(pair));
    if (cycles_known && pair->elapsed_usec > 0) {
        (void)fprintf(out, "\"cycles_per_second\": %.3f, ", (double)pair->cycles / pair_seconds(pair));
    } else {
        (void)fprintf(out, "\"cycles_per_second\": null, ");
    }
    (void)fprintf(out, "\"fail_step\": ");
    json_int_or_null(out, pair->outcome == CCI_PAIR_FAILED && pair->fail_step > 0, pair->fail_step);
    if (pair->mismatch_seen) {
        (void)fprintf(out, ", \"mismatch\": {\"offset\": %u, \"expected\": %u, \"read\": %u}, ", pair->mismatch_offset,
                      pair->expected, pair->found);
    } else {
        (void)fprintf(out, ", \"mismatch\": null, ");
    }
    (void)fprintf(out, "\"wait_status\": %d}", pair->wait_status);
}

static void json_pairs(FILE *out, const struct run_record *record)
{
    (void)fprintf(out, "  \"pairs\": [");
    int count = 0;
    for (int i = 0; i < record->point_count; ++i) {
        if (record->points[i].kind == POINT_PAIR) {
            (void)fprintf(out, "%s\n", count++ == 0 ? "" : ",");
            json_pair(out, &record->points[i]);
        }
    }
    (void)fprintf(out, "%s],\n", count > 0 ? "\n  " : "");
}

/* Each check of a self-check: the fault it made (null for the clean test) and what its pair gave. */
static void json_self_check(FILE *out, const struct run_record *record)
{
    (void)fprintf(out, "  \"self_check\": [");
    int count = 0;
    for (int i = 0; i < record->point_count; ++i) {
        const struct test_point *point = &record->points[i];
        if (point->kind != POINT_SELF_CHECK) {
            continue;
        }
        const cci_pair_figures *pair = &point->figures.pair.figures;
        (void)fprintf(out, "%s\n    {\"name\": \"%s\", \"result\": \"%s\", ", count++ == 0 ? "" : ",", point->name,
                      point->result == RESULT_PASS ? "pass" : "fail");
        json_why(out, point);
        if (point->injected.step != 0) {
            (void)fprintf(out, ", \"fault\": {\"cycle\": %llu, \"step\": %d, \"offset\": %u}",
                          (unsigned long long)point->injected.cycle, (int)point->injected.step,
                          (unsigned)point->injected.offset);
        } else {
            (void)fprintf(out, ", \"fault\": null");
        }
        (void)fprintf(out, ", \"pressure_run\": %s, \"cpus\": [%d, %d], \"outcome\": \"%s\", \"cycles\": ",
                      point->injected.pressure ? "true" : "false", pair->cpux, pair->cpuy,
                      pair_outcome_name(pair->outcome));
        json_int_or_null(out, point->figures.pair.cycles_known, (long long)pair->cycles);
        (void)fprintf(out, ", \"fail_step\": ");
        json_int_or_null(out, pair->outcome == CCI_PAIR_FAILED && pair->fail_step > 0, pair->fail_step);
        if (pair->mismatch_seen) {
            (void)fprintf(out, ", \"mismatch\": {\"offset\": %u, \"expected\": %u, \"read\": %u}}",
                          pair->mismatch_offset, pair->expected, pair->found);
        } else {
            (void)fprintf(out, ", \"mismatch\": null}");
        }
    }
    (void)fprintf(out, "%s],\n", count > 0 ? "\n  " : "");
}

static void json_run_state(FILE *out, const struct run_record *record)
{
    const struct test_point *run = record->run_point;
    int why = run != NULL && run->result != RESULT_SKIP;
    (void)fprintf(out, "  \"run_state\": ");
    json_string_or_null(out, record->run_state);
    (void)fprintf(out, ",\n  \"category\": ");
    json_string_or_null(out, why ? run->category : NULL);
    (void)fprintf(out, ",\n  \"reason\": ");
    json_string_or_null(out, why ? run->reason : NULL);
    (void)fprintf(out, ",\n");
}

static void json_sweep(FILE *out, const struct run_record *record)
{
    const struct test_point *sweep_point = find_point(record, POINT_SWEEP);
    const struct test_point *restore_point = find_point(record, POINT_RESTORE);
    if (sweep_point == NULL || restore_point == NULL) {
        (void)fprintf(out, "  \"sweep\": null,\n  \"restore\": null");
        return;
    }
    const cci_sweep_figures *sweep = &sweep_point->figures.sweep;
    (void)fprintf(out, "  \"sweep\": {\"state\": \"%s\", \"result\": \"%s\", ", sweep_state_name(sweep->state),
                  sweep_point->result == RESULT_PASS   ? "pass"
                  : sweep_point->result == RESULT_SKIP ? "skip"
                                                       : "fail");
    json_why(out, sweep_point);
    (void)fprintf(out, ", \"passes\": %u, \"clusters\": [", sweep->passes);
    for (int i = 0; i < record->cluster_count; ++i) {
        uint32_t index = record->clusters[i].index;
        (void)fprintf(out, "%s{\"index\": %u, \"refused_writes\": %u}", i == 0 ? "" : ", ", index,
                      sweep->refused_writes[index]);
    }
    (void)fprintf(out, "]},\n  \"restore\": {\"result\": \"%s\"}", restore_name(restore_point->figures.restore));
}

static void json_numbers(FILE *out, const uint32_t *numbers, int count)
{
    (void)fputc('[', out);
    for (int i = 0; i < count; ++i) {
        (void)fprintf(out, "%s%u", i == 0 ? "" : ", ", numbers[i]);
    }
    (void)fputc(']', out);
}

/* The windows a sweep set are its locks, the minimum and the maximum at one listed frequency:
 * the lowest, then the highest. */
static void json_metadata_cluster(FILE *out, const struct metadata_cluster *cluster)
{
    (void)fprintf(out, "{\"index\": %u, \"first_cpu\": %u, \"frequencies_khz\": ", cluster->index, cluster->first_cpu);
    json_numbers(out, cluster->frequencies, cluster->frequency_count);
    (void)fprintf(out, ", \"windows_set_khz\": [");
    if (cluster->windows_set) {
        uint32_t lowest = cluster->frequencies[0];
        uint32_t highest = cluster->frequencies[cluster->frequency_count - 1];
        (void)fprintf(out, "[%u, %u], [%u, %u]", lowest, lowest, highest, highest);
    }
    (void)fprintf(out, "]}");
}

static void json_metadata(FILE *out, const struct run_metadata *metadata)
{
    (void)fprintf(out, "  \"metadata\": {\"start_time\": \"%s\", \"end_time\": \"%s\", \"host_name\": ",
                  metadata->start_time, metadata->end_time);
    json_string(out, metadata->host_name);
    (void)fprintf(out, ", \"kernel_release\": ");
    json_string(out, metadata->kernel_release);
    if (metadata->have_board) {
        (void)fprintf(out, ", \"board\": ");
        json_string(out, metadata->board);
    }
    (void)fprintf(out, ", \"online_cpus\": ");
    if (metadata->online_known) {
        json_numbers(out, metadata->online_cpus, metadata->online_count);
    } else {
        (void)fprintf(out, "null");
    }
    (void)fprintf(out, ",\n    \"clusters\": [");
    for (int i = 0; i < metadata->cluster_count; ++i) {
        (void)fprintf(out, "%s", i == 0 ? "" : ", ");
        json_metadata_cluster(out, &metadata->clusters[i]);
    }
    (void)fprintf(out, "],\n    \"idle_states_switched\": [");
    for (int i = 0; i < metadata->idle_count; ++i) {
        (void)fprintf(out, "%s{\"cpu\": %u, \"state\": %u}", i == 0 ? "" : ", ", metadata->idle[i].cpu,
                      metadata->idle[i].state);
    }
    (void)fprintf(out, "]},\n");
}

/* What a pressure run stressed: the rule of its clusters, each present cluster with its policies,
 * and the idle states; null outside the pressure mode and when the library gave nothing. */
static void json_domains(FILE *out, const struct run_record *record)
{
    if (!record->domains_known) {
        (void)fprintf(out, "null");
        return;
    }
    const cci_domain_figures *domains = &record->domains;
    (void)fprintf(out, "{\"cluster_rule\": \"%s\", \"idle\": {\"switched\": %s, \"state\": \"%s\", \"nodes\": %u}, ",
                  cluster_rule_name(domains->cluster_rule), domains->idle == CCI_IDLE_SWITCHED ? "true" : "false",
                  idle_switch_name(domains->idle), domains->idle_states_forbidden);
    (void)fprintf(out, "\"policies_not_kept\": %u, \"clusters\": [", domains->policies_not_kept);
    int listed = 0;
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        const cci_domain_cluster_figures *cluster = &domains->clusters[i];
        if (cluster->cpu_count == 0) {
            continue;
        }
        (void)fprintf(out, "%s\n    {\"index\": %d, \"first_cpu\": %u, \"cpus\": %u, \"policies\": [",
                      listed++ == 0 ? "" : ",", i, cluster->first_cpu, cluster->cpu_count);
        for (uint32_t n = 0; n < cluster->policy_count; ++n) {
            uint32_t slot = cluster->first_policy + n;
            if (slot >= domains->policy_count || slot >= COHPROBE_DOMAIN_POLICY_SLOTS) {
                break;
            }
            const cci_domain_policy_figures *policy = &domains->policies[slot];
            (void)fprintf(out, "%s{\"policy\": %d, \"swept\": %s, \"windows\": %u, \"refused_writes\": %u}",
                          n == 0 ? "" : ", ", policy->policy, policy->swept ? "true" : "false", policy->windows,
                          policy->refused_writes);
        }
        (void)fprintf(out, "]}");
    }
    (void)fprintf(out, "%s]}", listed > 0 ? "\n  " : "");
}

static const char *result_name(enum point_result result)
{
    return result == RESULT_SKIP ? "skip" : result == RESULT_PASS ? "pass" : "fail";
}

void write_json(FILE *out, const struct run_record *record)
{
    (void)fprintf(out, "{\n  \"schema_version\": %d,\n  \"program\": \"%s\",\n  \"version\": \"%s\",\n",
                  JSON_SCHEMA_VERSION, program, COHPROBE_VERSION_TEXT);
    (void)fprintf(out, "  \"library_version\": ");
    json_string(out, get_cohprobe_version());
    (void)fprintf(out, ",\n  \"mode\": \"%s\",\n  \"requested_seconds\": %u,\n  \"result\": \"%s\",\n",
                  record->mode == MODE_PRESSURE     ? "pressure"
                  : record->mode == MODE_SELF_CHECK ? "self_check"
                                                    : "pair",
                  record->seconds, result_name(record->result));
    (void)fprintf(out, "  \"skip_reason\": ");
    const struct test_point *run = record->run_point;
    json_string_or_null(out, run != NULL && run->result == RESULT_SKIP ? run->reason : NULL);
    (void)fprintf(out, ",\n  \"stopped\": %s,\n  \"stop_signal\": ", record->stopped ? "true" : "false");
    json_int_or_null(out, record->stopped, record->stop_signal);
    (void)fprintf(out, ",\n  \"elapsed_seconds\": %.6f,\n", (double)record->elapsed_usec / 1e6);
    if (record->metadata != NULL) {
        json_metadata(out, record->metadata);
    }
    json_topology(out, record);
    (void)fprintf(out, "  \"temperature\": {\"start_millicelsius\": ");
    json_int_or_null(out, record->have_temp_start, record->temp_start);
    (void)fprintf(out, ", \"end_millicelsius\": ");
    json_int_or_null(out, record->have_temp_end, record->temp_end);
    (void)fprintf(out, "},\n");
    json_pairs(out, record);
    if (record->mode == MODE_SELF_CHECK) {
        json_self_check(out, record);
    }
    json_run_state(out, record);
    json_sweep(out, record);
    (void)fprintf(out, ",\n  \"storm\": ");
    json_storm(out, record);
    (void)fprintf(out, ",\n  \"rotation\": ");
    json_rotation(out, record);
    (void)fprintf(out, ",\n  \"domains\": ");
    json_domains(out, record);
    (void)fprintf(out, "\n}\n");
}

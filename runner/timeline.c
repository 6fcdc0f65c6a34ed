/* The timeline's records, written by a thread of their own while the run goes on. */
#define _GNU_SOURCE
#include "timeline.h"

#include "quiet_thread.h"
#include "record.h"
#include "runs.h"
#include "storm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Enough for the policies of the boards the library can test (three clusters, a policy per CPU
 * at worst on the larger ones); past it the record lists the first ones by number. */
#define POLICY_SLOTS 32

/* A descriptor, not a stream: the processes that the run forks (the pair test's child, which
 * flushes every stream as it ends) must have no copy of a record half built. */
static int timeline_fd = -1;
static const char *timeline_path;
/* The record being built; one fits with room to spare (three pairs, POLICY_SLOTS policies). */
static char record_line[8192];
static size_t record_used;
static int record_overflow;
/* The errno of the first write that failed; nothing is written after it. */
static int timeline_error;
static volatile int timeline_done;
static int timeline_running;
static pthread_t timeline_thread;
static const struct options *timeline_options;

/* The cpufreq policies, by number (a policy's number is its first CPU), read once. A reading
 * that fails is given as null from then on: a node that is missing once stays missing, and each
 * failed reading prints the library's report. */
static int policies[POLICY_SLOTS];
static int policy_unreadable[POLICY_SLOTS];
static int policy_count;
static int temperature_unreadable;

static void put(const char *format, ...) __attribute__((format(printf, 1, 2)));

static void put(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int written = vsnprintf(record_line + record_used, sizeof(record_line) - record_used, format, args);
    va_end(args);
    if (written < 0 || (size_t)written >= sizeof(record_line) - record_used) {
        record_overflow = 1;
        return;
    }
    record_used += (size_t)written;
}

static int compare_numbers(const void *a, const void *b)
{
    int x = *(const int *)a;
    int y = *(const int *)b;
    return (x > y) - (x < y);
}

static void find_policies(void)
{
    policy_count = 0;
    DIR *directory = opendir("/sys/devices/system/cpu/cpufreq");
    if (directory == NULL) {
        return;
    }
    struct dirent *entry;
    while ((entry = readdir(directory)) != NULL && policy_count < POLICY_SLOTS) {
        char *end = NULL;
        if (strncmp(entry->d_name, "policy", 6) != 0) {
            continue;
        }
        long number = strtol(entry->d_name + 6, &end, 10);
        if (end != entry->d_name + 6 && *end == '\0' && number >= 0 && number < COHPROBE_CPU_SLOTS) {
            policies[policy_count++] = (int)number;
        }
    }
    (void)closedir(directory);
    qsort(policies, (size_t)policy_count, sizeof(policies[0]), compare_numbers);
}

int timeline_open(const struct options *options)
{
    if (options->timeline_path == NULL) {
        return 0;
    }
    timeline_path = options->timeline_path;
    timeline_fd = open(timeline_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (timeline_fd < 0) {
        (void)fprintf(stderr, "%s: cannot open the timeline %s: %s\n", program, timeline_path, strerror(errno));
        return -1;
    }
    find_policies();
    return 0;
}

static void write_pair(int *count, int index, const cci_pair_figures *pair, int cycles_known)
{
    put("%s{\"index\": %d, \"cpus\": [%d, %d], \"cycles\": ", (*count)++ == 0 ? "" : ", ", index, pair->cpux,
        pair->cpuy);
    if (cycles_known) {
        put("%llu", (unsigned long long)pair->cycles);
    } else {
        put("null");
    }
    put(", \"outcome\": \"%s\"}", pair_outcome_name(pair->outcome));
}

static void write_pressure_pairs(const cci_pressure_figures *figures)
{
    int count = 0;
    for (uint32_t i = figures->first_pair; i < figures->pair_end && i < COHPROBE_PAIR_SLOTS; ++i) {
        write_pair(&count, (int)i, &figures->pairs[i], 1);
    }
}

static void write_policies(void)
{
    for (int i = 0; i < policy_count; ++i) {
        int32_t freq = 0;
        if (!policy_unreadable[i] && get_current_cpufreq(policies[i], &freq) != 0) {
            policy_unreadable[i] = 1;
        }
        put("%s{\"policy\": %d, \"cur_freq_khz\": ", i == 0 ? "" : ", ", policies[i]);
        if (policy_unreadable[i]) {
            put("null}");
        } else {
            put("%u}", (uint32_t)freq);
        }
    }
}

static void write_temperature(void)
{
    int32_t temp = 0;
    if (!temperature_unreadable && get_highest_temp(&temp) != 0) {
        temperature_unreadable = 1;
    }
    if (temperature_unreadable) {
        put("null");
    } else {
        put("%d", temp);
    }
}

/* A record's fields before its pairs; end_record writes the whole line at once, so that a reader
 * following the file sees every second, and a write that fails is found at that record. */
static void begin_record(int64_t usec, int end)
{
    record_used = 0;
    record_overflow = 0;
    put("{\"seconds\": %.6f, \"end\": %s, \"mode\": \"%s\", \"pairs\": [", (double)usec / 1e6, end ? "true" : "false",
        timeline_options->mode == MODE_PRESSURE ? "pressure" : "pair");
}

/* The storm's figures as the library gives them. While it runs the library reads the kernel's
 * counts (total_trans, trans_table) once a second, so they lag the steps by up to a second and are
 * null until its first reading; a device without cpufreq statistics has them null to the end, and
 * its pairs crossed come from the storm's own steps in the end record. */
static void write_storm(const dvfs_storm_figures *storm)
{
    put(", \"storm\": {\"state\": \"%s\", \"seconds\": %.6f, \"policies\": [", storm_state_name(storm->state),
        (double)storm->elapsed_usec / 1e6);
    uint32_t count =
        storm->policy_count < COHPROBE_STORM_POLICY_SLOTS ? storm->policy_count : COHPROBE_STORM_POLICY_SLOTS;
    for (uint32_t i = 0; i < count; ++i) {
        const dvfs_storm_policy_figures *policy = &storm->policies[i];
        put("%s{\"first_cpu\": %d, \"points\": %u, \"transitions_asked\": %llu, \"steps_made\": %llu, "
            "\"refused_writes\": %llu, \"dwell_usec\": %u, \"dwell_source\": \"%s\", \"kernel_transitions\": ",
            i == 0 ? "" : ", ", (int)policy->first_cpu, policy->points, (unsigned long long)policy->steps_asked,
            (unsigned long long)policy->steps_made, (unsigned long long)policy->refused_writes, policy->dwell_usec,
            dwell_source_name(policy->dwell_source));
        if (policy->kernel_counted) {
            put("%llu", (unsigned long long)policy->kernel_transitions);
        } else {
            put("null");
        }
        int pairs_known = policy->pairs_source != DVFS_STORM_PAIRS_NONE;
        put(", \"pairs_crossed\": ");
        if (pairs_known) {
            put("%u", policy->pairs_crossed);
        } else {
            put("null");
        }
        put(", \"pairs_total\": %u, \"pairs_source\": ", policy->pairs_total);
        if (pairs_known) {
            put("\"%s\"}", pairs_source_name(policy->pairs_source));
        } else {
            put("null}");
        }
    }
    put("]}");
}

/* The readings of this moment, the sweep and the storm (NULL: none), then the line's end. */
static void end_record(const cci_sweep_figures *sweep, const dvfs_storm_figures *storm)
{
    put("], \"policies\": [");
    write_policies();
    put("], \"highest_millicelsius\": ");
    write_temperature();
    if (sweep != NULL) {
        put(", \"sweep\": {\"passes\": %u, \"cluster\": ", sweep->passes);
        if (sweep->current_cluster > 0) {
            put("%d}", sweep->current_cluster - 1);
        } else {
            put("null}");
        }
    } else {
        put(", \"sweep\": null");
    }
    if (storm != NULL) {
        write_storm(storm);
    } else {
        put(", \"storm\": null");
    }
    put("}\n");
    if (record_overflow) {
        timeline_error = EOVERFLOW;
        return;
    }
    for (size_t done = 0; done < record_used;) {
        ssize_t written = write(timeline_fd, record_line + done, record_used - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            timeline_error = written < 0 ? errno : EIO;
            return;
        }
        done += (size_t)written;
    }
}

/* A record of the figures so far (none before the run has them). */
static void write_record_now(void)
{
    if (timeline_error != 0) {
        return;
    }
    begin_record(run_clock_usec(), 0);
    int count = 0;
    if (timeline_options->mode == MODE_PAIR) {
        cci_pair_figures pair;
        if (pair_figures_so_far(&pair) == 0) {
            write_pair(&count, 0, &pair, 1);
        }
        end_record(NULL, NULL);
        return;
    }
    cci_pressure_figures pressure;
    int have = get_cci_pressure_figures(&pressure) == 0;
    if (have) {
        write_pressure_pairs(&pressure);
    }
    /* A storm run has no sweep; its storm starts once the pairs run. */
    dvfs_storm_figures storm;
    int storming = timeline_options->storm && get_dvfs_storm_figures(&storm) == 0;
    end_record(have && !timeline_options->storm ? &pressure.sweep : NULL, storming ? &storm : NULL);
}

static void *timeline_main(void *unused)
{
    (void)unused;
    int64_t next = 1000000;
    while (!timeline_done) {
        struct timespec step = {0, 100000000L};
        (void)nanosleep(&step, NULL);
        if (!timeline_done && run_clock_usec() >= next) {
            write_record_now();
            next += 1000000;
        }
    }
    return NULL;
}

void timeline_start(const struct options *options)
{
    timeline_options = options;
    if (timeline_fd < 0) {
        return;
    }
    int result = start_quiet_thread(&timeline_thread, timeline_main);
    timeline_running = result == 0;
    if (!timeline_running) {
        /* Without its thread the timeline has its end record alone; a run is not lost for it. */
        (void)fprintf(stderr, "%s: no timeline records during the run: %s\n", program, strerror(result));
    }
}

void timeline_stop(void)
{
    timeline_done = 1;
    if (timeline_running) {
        (void)pthread_join(timeline_thread, NULL);
        timeline_running = 0;
    }
}

int timeline_end(const struct options *options, const struct run_record *record)
{
    if (timeline_fd < 0) {
        return 0;
    }
    timeline_options = options;
    /* The end's figures are the record's, as the run's document gives them: a run that gave no
     * pair has none here either. */
    if (timeline_error == 0) {
        begin_record(record->elapsed_usec, 1);
        int count = 0;
        for (int i = 0; i < record->point_count; ++i) {
            const struct test_point *point = &record->points[i];
            if (point->kind == POINT_PAIR) {
                write_pair(&count, point->figures.pair.index, &point->figures.pair.figures,
                           point->figures.pair.cycles_known);
            }
        }
        const struct test_point *sweep = find_point(record, POINT_SWEEP);
        /* A storm point whose figures the library did not give has none here either. */
        const struct test_point *storm = find_point(record, POINT_STORM);
        int storm_known = storm != NULL && storm->figures.storm.state != DVFS_STORM_NONE;
        end_record(sweep != NULL ? &sweep->figures.sweep : NULL, storm_known ? &storm->figures.storm : NULL);
    }
    if (close(timeline_fd) != 0 && timeline_error == 0) {
        timeline_error = errno;
    }
    timeline_fd = -1;
    if (timeline_error != 0) {
        (void)fprintf(stderr, "%s: the timeline could not be written to %s: %s\n", program, timeline_path,
                      strerror(timeline_error));
        return -1;
    }
    return 0;
}

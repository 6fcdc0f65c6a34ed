/* Whether the device offers anything to test: read from sysfs before anything is started. A read
 * that fails for another reason than the node's absence (or a refused write permission) is an
 * error, never a skip: the device might well offer the test. */
#define _GNU_SOURCE
#include "device_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define CPU_DIR "/sys/devices/system/cpu"

/* Locks of one pass over a cluster: lowest, highest, highest, lowest. */
#define LOCKS_PER_CLUSTER 4

static void note(char *reason, size_t size, int *flag, const char *format, ...) __attribute__((format(printf, 4, 5)));

static void note(char *reason, size_t size, int *flag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    (void)vsnprintf(reason, size, format, args);
    va_end(args);
    *flag = 1;
}

#define SKIP(outcome, ...)                                                                                             \
    note((outcome)->skip_reason, sizeof((outcome)->skip_reason), &(outcome)->skipped, __VA_ARGS__)
#define CHECK_ERROR(outcome, ...)                                                                                      \
    note((outcome)->error_reason, sizeof((outcome)->error_reason), &(outcome)->check_error, __VA_ARGS__)

/* The CPUs the device has; -1 with errno when the directory cannot be read. */
static int count_cpus(void)
{
    DIR *directory = opendir(CPU_DIR);
    if (directory == NULL) {
        return -1;
    }
    int count = 0;
    const struct dirent *entry;
    errno = 0;
    while ((entry = readdir(directory)) != NULL) {
        unsigned long long number = 0;
        if (strncmp(entry->d_name, "cpu", 3) == 0 &&
            parse_number(entry->d_name + 3, COHPROBE_CPU_SLOTS - 1, &number) == 0) {
            ++count;
        }
    }
    int error = errno;
    (void)closedir(directory);
    errno = error;
    return error != 0 ? -1 : count;
}

/* 1 when the CPU's directory is there, 0 when it is not, -1 with errno when that cannot be told. */
static int cpu_exists(int cpu)
{
    char path[64];
    (void)snprintf(path, sizeof(path), CPU_DIR "/cpu%d", cpu);
    if (access(path, F_OK) == 0) {
        return 1;
    }
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

static int check_pair_device(const struct options *options, struct outcome *outcome)
{
    int cpus = count_cpus();
    if (cpus < 0) {
        CHECK_ERROR(outcome, "cannot read %s: %s", CPU_DIR, strerror(errno));
        return 0;
    }
    if (cpus < 2) {
        SKIP(outcome, "the device has a single CPU");
        return 0;
    }
    const int asked[] = {options->cpux, options->cpuy};
    for (size_t i = 0; i < 2; ++i) {
        int exists = cpu_exists(asked[i]);
        if (exists < 0) {
            CHECK_ERROR(outcome, "cannot read %s/cpu%d: %s", CPU_DIR, asked[i], strerror(errno));
            return 0;
        }
        if (!exists) {
            return usage_error("CPU %d does not exist on this device", asked[i]);
        }
    }
    return 0;
}

/* The limits of one cluster's cpufreq policy; 0 when both may be written. Opening for writing
 * writes nothing: a sysfs store happens on write alone. */
static int check_limits(unsigned cpu, struct outcome *outcome)
{
    static const char *const limits[] = {"scaling_max_freq", "scaling_min_freq"};
    for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); ++i) {
        char path[128];
        (void)snprintf(path, sizeof(path), CPU_DIR "/cpu%u/cpufreq/%s", cpu, limits[i]);
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (error == EACCES || error == EPERM || error == EROFS) {
                SKIP(outcome, "not allowed to write %s (%s); the pressure run needs root", path, strerror(error));
            } else {
                CHECK_ERROR(outcome, "cannot open %s for writing: %s", path, strerror(error));
            }
            return -1;
        }
        (void)close(fd);
    }
    return 0;
}

/* A pressure run needs a pair to test, and frequency lists and limits it may write: without them
 * it would only wait beside its pairs, or fail on the first write. */
static void check_pressure_device(struct outcome *outcome, int needs_cpufreq)
{
    const cpu_topo_config *topo = &g_cpu_topo_config;
    if (topo->cci_pair_num == 0 || (uint32_t)g_index >= topo->cci_pair_num) {
        SKIP(outcome, "the topology gives no CCI pair to test");
        return;
    }
    for (int index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        if (!topo->has_cluster[index]) {
            continue;
        }
        char path[128];
        unsigned cpu = topo->coreid_start[index];
        (void)snprintf(path, sizeof(path), CPU_DIR "/cpu%u/cpufreq/scaling_available_frequencies", cpu);
        if (access(path, R_OK) != 0) {
            if (!needs_cpufreq && (errno == ENOENT || errno == ENOTDIR)) {
                /* The sweep's run waits beside its pairs and says so; the pairs are still tested. */
                continue;
            }
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) {
                SKIP(outcome, "no cpufreq frequency list for CPU %u, nothing to sweep", cpu);
            } else {
                CHECK_ERROR(outcome, "cannot read %s: %s", path, strerror(errno));
            }
            return;
        }
        if (check_limits(cpu, outcome) != 0) {
            return;
        }
    }
}

int check_device(const struct options *options, struct outcome *outcome)
{
    if (options->mode == MODE_PAIR) {
        int status = check_pair_device(options, outcome);
        if (status != 0) {
            return status;
        }
    }
    outcome->discovery_failed = update_topo_config() != 0;
    /* The self-check's pressure run needs what any pressure run needs. */
    if ((options->mode == MODE_PRESSURE || options->mode == MODE_SELF_CHECK) && !outcome->check_error) {
        /* A sweep's pressure run tests its pairs without cpufreq; the storm and the self-check's
         * run need the frequencies. */
        check_pressure_device(outcome, options->mode == MODE_SELF_CHECK || options->storm);
    }
    if (outcome->check_error) {
        (void)fprintf(stderr, "%s: %s\n", program, outcome->error_reason);
    }
    return 0;
}

int64_t sweep_pass_usec(void)
{
    int clusters = 0;
    for (int index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        clusters += g_cpu_topo_config.has_cluster[index] ? 1 : 0;
    }
    return (int64_t)clusters * LOCKS_PER_CLUSTER * g_platform_config.dvfs_delay_us;
}

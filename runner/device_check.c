/* Whether the device offers anything to test: read from sysfs before anything is started. */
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

static int count_cpus(void)
{
    DIR *directory = opendir(CPU_DIR);
    if (directory == NULL) {
        return 0;
    }
    int count = 0;
    const struct dirent *entry;
    while ((entry = readdir(directory)) != NULL) {
        unsigned long long number = 0;
        if (strncmp(entry->d_name, "cpu", 3) == 0 &&
            parse_number(entry->d_name + 3, COHPROBE_CPU_SLOTS - 1, &number) == 0) {
            ++count;
        }
    }
    (void)closedir(directory);
    return count;
}

static int cpu_exists(int cpu)
{
    char path[64];
    (void)snprintf(path, sizeof(path), CPU_DIR "/cpu%d", cpu);
    return access(path, F_OK) == 0;
}

static void skip(struct outcome *outcome, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void skip(struct outcome *outcome, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    (void)vsnprintf(outcome->skip_reason, sizeof(outcome->skip_reason), format, args);
    va_end(args);
    outcome->skipped = 1;
}

/* The limits of one cluster's cpufreq policy; 0 when both may be written, else -1 with the skip
 * set. Opening for writing writes nothing: a sysfs store happens on write alone. */
static int check_limits(unsigned cpu, struct outcome *outcome)
{
    static const char *const limits[] = {"scaling_max_freq", "scaling_min_freq"};
    for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); ++i) {
        char path[128];
        (void)snprintf(path, sizeof(path), CPU_DIR "/cpu%u/cpufreq/%s", cpu, limits[i]);
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            skip(outcome, "not allowed to write %s (%s); the pressure run needs root", path, strerror(error));
            return -1;
        }
        (void)close(fd);
    }
    return 0;
}

/* A pressure run needs a pair to test, and frequency lists and limits it may write: without them
 * it would only wait beside its pairs, or fail on the first write. */
static void check_pressure_device(struct outcome *outcome)
{
    const cpu_topo_config *topo = &g_cpu_topo_config;
    if (topo->cci_pair_num == 0 || (uint32_t)g_index >= topo->cci_pair_num) {
        skip(outcome, "the topology gives no CCI pair to test");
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
            skip(outcome, "no cpufreq frequency list for CPU %u, nothing to sweep", cpu);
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
        if (count_cpus() < 2) {
            skip(outcome, "the device has a single CPU");
        } else if (!cpu_exists(options->cpux) || !cpu_exists(options->cpuy)) {
            int missing = cpu_exists(options->cpux) ? options->cpuy : options->cpux;
            return usage_error("CPU %d does not exist on this device", missing);
        }
    }
    (void)update_topo_config();
    if (options->mode == MODE_PRESSURE) {
        check_pressure_device(outcome);
    }
    return 0;
}

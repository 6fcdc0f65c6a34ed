/* The run's metadata, read from the kernel before and after the run: nothing here changes the
 * device, and a node that cannot be read leaves its field out rather than failing the run. */
#define _GNU_SOURCE
#include "run_metadata.h"

#include "options.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#define CPU_DIR "/sys/devices/system/cpu"

/* The node's text without the blanks, line ends and NUL that end it; its length, -1 when it
 * cannot be read. A sysfs attribute comes whole in one read(); a device tree property holds its
 * string with the terminating NUL. */
static int read_text(const char *path, char *text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t got = read(fd, text, size - 1);
    (void)close(fd);
    if (got < 0) {
        return -1;
    }
    while (got > 0 && (text[got - 1] == '\0' || text[got - 1] == '\n' || text[got - 1] == ' ')) {
        --got;
    }
    text[got] = '\0';
    return (int)got;
}

static void utc_now(char *text, size_t size)
{
    struct timeval now;
    struct tm utc;
    (void)gettimeofday(&now, NULL);
    if (gmtime_r(&now.tv_sec, &utc) == NULL || strftime(text, size, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        (void)snprintf(text, size, "1970-01-01T00:00:00Z");
    }
}

/* The device tree's model names the board as its maker does; a PC-like board has DMI instead. */
static void read_board(struct run_metadata *metadata)
{
    static const char *const sources[] = {"/proc/device-tree/model", "/sys/firmware/devicetree/base/model",
                                          "/sys/class/dmi/id/product_name"};
    for (size_t i = 0; i < sizeof(sources) / sizeof(sources[0]); ++i) {
        if (read_text(sources[i], metadata->board, sizeof(metadata->board)) > 0) {
            metadata->have_board = 1;
            return;
        }
    }
}

/* The kernel's CPU list ("0-3,5,7"). */
static void read_online(struct run_metadata *metadata)
{
    char text[256];
    if (read_text(CPU_DIR "/online", text, sizeof(text)) < 0) {
        return;
    }
    metadata->online_known = 1;
    for (char *range = strtok(text, ","); range != NULL; range = strtok(NULL, ",")) {
        char *end = NULL;
        unsigned long first = strtoul(range, &end, 10);
        unsigned long last = *end == '-' ? strtoul(end + 1, NULL, 10) : first;
        for (unsigned long cpu = first; cpu <= last && cpu < COHPROBE_CPU_SLOTS; ++cpu) {
            if (metadata->online_count < COHPROBE_CPU_SLOTS) {
                metadata->online_cpus[metadata->online_count++] = (uint32_t)cpu;
            }
        }
    }
}

void metadata_start(struct run_metadata *metadata)
{
    memset(metadata, 0, sizeof(*metadata));
    utc_now(metadata->start_time, sizeof(metadata->start_time));
    struct utsname names;
    if (uname(&names) == 0) {
        (void)snprintf(metadata->host_name, sizeof(metadata->host_name), "%s", names.nodename);
        (void)snprintf(metadata->kernel_release, sizeof(metadata->kernel_release), "%s", names.release);
    }
    read_board(metadata);
    read_online(metadata);
}

/* The list as the sweep reads it, through the cluster's first CPU. */
static void read_frequencies(struct metadata_cluster *cluster)
{
    char path[128];
    char text[512];
    (void)snprintf(path, sizeof(path), CPU_DIR "/cpu%u/cpufreq/scaling_available_frequencies", cluster->first_cpu);
    if (read_text(path, text, sizeof(text)) < 0) {
        return;
    }
    for (char *word = strtok(text, " "); word != NULL && cluster->frequency_count < COHPROBE_FREQ_SLOTS;
         word = strtok(NULL, " ")) {
        unsigned long long value = 0;
        if (parse_number(word, UINT32_MAX, &value) == 0) {
            cluster->frequencies[cluster->frequency_count++] = (uint32_t)value;
        }
    }
}

/* The idle states 0-2 of a CPU that are there and allowed now: those a sweep switches off, and
 * back on at its end (one already off before the run is left as it is). */
static void note_switchable_idle_states(struct run_metadata *metadata, uint32_t cpu)
{
    for (uint32_t state = 0; state < METADATA_IDLE_STATES; ++state) {
        char path[128];
        char text[16];
        (void)snprintf(path, sizeof(path), CPU_DIR "/cpu%u/cpuidle/state%u/disable", cpu, state);
        if (access(path, F_OK) != 0 || (read_text(path, text, sizeof(text)) > 0 && text[0] == '1')) {
            continue;
        }
        if (metadata->idle_count < (int)(sizeof(metadata->idle) / sizeof(metadata->idle[0]))) {
            metadata->idle[metadata->idle_count++] = (struct metadata_idle_state){cpu, state};
        }
    }
}

void metadata_before_run(struct run_metadata *metadata)
{
    const cpu_topo_config *topo = &g_cpu_topo_config;
    for (uint32_t index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        if (!topo->has_cluster[index]) {
            continue;
        }
        struct metadata_cluster *cluster = &metadata->clusters[metadata->cluster_count++];
        cluster->index = index;
        cluster->first_cpu = topo->coreid_start[index];
        read_frequencies(cluster);
        for (uint32_t cpu = topo->coreid_start[index]; cpu < topo->coreid_start[index] + topo->core_num[index]; ++cpu) {
            note_switchable_idle_states(metadata, cpu);
        }
    }
}

void metadata_end(struct run_metadata *metadata, const struct outcome *outcome)
{
    utc_now(metadata->end_time, sizeof(metadata->end_time));
    const cci_sweep_figures *sweep = &outcome->pressure.sweep;
    int swept = sweep->state == CCI_SWEEP_RAN;
    if (!swept) {
        metadata->idle_count = 0;
    }
    for (int i = 0; i < metadata->cluster_count; ++i) {
        struct metadata_cluster *cluster = &metadata->clusters[i];
        cluster->windows_set = swept && sweep->passes > 0 && cluster->frequency_count > 0;
    }
}

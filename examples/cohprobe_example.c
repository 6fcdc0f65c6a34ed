/*
 * A host program using libcohprobe: it discovers the CPU topology, runs one short pair test on
 * two CPUs that it may run on (from different clusters when it can), and reads the temperatures
 * of the clusters. Every library call that can fail is checked; the program's exit status is 0
 * only when the pair test passed and every reading it asked for succeeded.
 *
 * Build against an installed cohprobe with CMake (find_package(cohprobe), target
 * cohprobe::cohprobe) or with pkg-config:
 *     cc -o cohprobe_example cohprobe_example.c $(pkg-config --cflags --libs cohprobe)
 * Run it as root on the device: discovery and the temperatures read /sys.
 */
#define _GNU_SOURCE /* CPU_SET and sched_getaffinity */
#include <cohprobe.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

static const char *const cluster_label[COHPROBE_CLUSTER_SLOTS] = {"little", "mid", "big"};

static void print_topology(void)
{
    const cpu_topo_config *topo = &g_cpu_topo_config;
    for (int index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        if (topo->has_cluster[index]) {
            printf("example: %s cluster: CPUs %u-%u\n", cluster_label[index], (unsigned)topo->coreid_start[index],
                   (unsigned)(topo->coreid_start[index] + topo->core_num[index] - 1));
        }
    }
    for (uint32_t pair = 0; pair < topo->cci_pair_num && pair < COHPROBE_PAIR_SLOTS; ++pair) {
        printf("example: CCI pair %u: CPUs %u and %u\n", (unsigned)pair, (unsigned)topo->cci_pair_x[pair],
               (unsigned)topo->cci_pair_y[pair]);
    }
}

/* Two CPUs of the affinity mask, from two different clusters if the mask allows it. */
static int choose_pair(int *cpux, int *cpuy)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        perror("example: sched_getaffinity");
        return -1;
    }
    int first = -1;
    int other = -1;
    uint32_t first_cluster = MAX_CLUSTER;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) {
            continue;
        }
        uint32_t cluster = MAX_CLUSTER;
        if (get_cluster_by_coreid((uint32_t)cpu, &cluster) != 0) {
            cluster = MAX_CLUSTER; /* a CPU the topology record does not hold */
        }
        if (first < 0) {
            first = cpu;
            first_cluster = cluster;
        } else if (other < 0 || (cluster != first_cluster && cluster != MAX_CLUSTER)) {
            other = cpu;
            if (cluster != first_cluster && cluster != MAX_CLUSTER) {
                break;
            }
        }
    }
    if (first < 0 || other < 0) {
        fprintf(stderr, "example: a pair test needs two allowed CPUs\n");
        return -1;
    }
    *cpux = first;
    *cpuy = other;
    return 0;
}

int main(void)
{
    int failures = 0;

    /* The library keeps its built-in topology when discovery fails; say so and go on. */
    if (update_topo_config() != 0) {
        fprintf(stderr, "example: topology discovery failed, using the record as it is\n");
    }
    print_topology();

    int cpux = 0;
    int cpuy = 0;
    if (choose_pair(&cpux, &cpuy) != 0) {
        return 2;
    }
    /* Run time 0: ten cycles, the shortest pair test there is. */
    int32_t result = cci_main(cpux, cpuy, 0);
    cci_stats stats;
    if (get_cci_last_stats(&stats) != 0) {
        fprintf(stderr, "example: no figures of the pair test\n");
        ++failures;
    } else {
        printf("example: pair test on CPUs %d and %d: %s after %llu cycles in %lld us\n", cpux, cpuy,
               result == 0 ? "pass" : "FAIL", (unsigned long long)stats.cycles, (long long)stats.elapsed_usec);
    }
    if (result != 0) {
        ++failures;
    }

    static const uint32_t selectors[COHPROBE_CLUSTER_SLOTS] = {LITTLE_CLUSTER, MID_CLUSTER, BIG_CLUSTER};
    for (int index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        if (!is_cluster_existed(selectors[index])) {
            continue;
        }
        int32_t temp = 0;
        if (get_temp_by_cluster(selectors[index], &temp) != 0) {
            fprintf(stderr, "example: no temperature for the %s cluster\n", cluster_label[index]);
            ++failures;
        } else {
            printf("example: %s cluster at %d.%03d degrees C\n", cluster_label[index], (int)(temp / 1000),
                   abs((int)(temp % 1000)));
        }
    }
    int32_t highest = 0;
    if (get_highest_temp(&highest) != 0) {
        fprintf(stderr, "example: no highest temperature\n");
        ++failures;
    } else {
        printf("example: highest %d millidegrees C\n", (int)highest);
    }

    printf("example: %s\n", failures == 0 ? "done" : "done with failures");
    return failures == 0 ? 0 : 1;
}

/*
 * What a lab files beside a run's verdict to tell one device and one run from another: when it
 * ran, on which host, kernel and board, with which CPUs online, and what the sweep did to the
 * device (the frequency windows it set, the idle states it switched off and on again).
 */
#ifndef COHPROBE_RUNNER_RUN_METADATA_H
#define COHPROBE_RUNNER_RUN_METADATA_H

#include "cohprobe.h"
#include "outcome.h"

#include <stdint.h>

/* Of the idle states 0-2 that the sweep switches, per CPU. */
#define METADATA_IDLE_STATES 3
/* "2027-01-03T13:45:26Z" */
#define METADATA_TIME_SIZE 24

struct metadata_cluster {
    uint32_t index;
    uint32_t first_cpu;
    int frequency_count; /* the first COHPROBE_FREQ_SLOTS listed, kHz; 0 without cpufreq */
    uint32_t frequencies[COHPROBE_FREQ_SLOTS];
    int windows_set; /* the sweep locked it at its lowest and at its highest listed frequency */
};

struct metadata_idle_state {
    uint32_t cpu;
    uint32_t state;
};

struct run_metadata {
    char start_time[METADATA_TIME_SIZE];
    char end_time[METADATA_TIME_SIZE];
    char host_name[128];
    char kernel_release[128];
    int have_board;
    char board[128];
    int online_known;
    int online_count;
    uint32_t online_cpus[COHPROBE_CPU_SLOTS];
    int cluster_count;
    struct metadata_cluster clusters[COHPROBE_CLUSTER_SLOTS];
    /* Allowed before the run, so switched by a sweep; kept only once a sweep ran. */
    int idle_count;
    struct metadata_idle_state idle[COHPROBE_CPU_SLOTS * METADATA_IDLE_STATES];
};

/* At the start: the time, the host, the kernel, the board and the CPUs online. */
void metadata_start(struct run_metadata *metadata);
/* Once discovery has given the clusters (before the run): their frequency lists, and the idle
 * states a sweep would switch. */
void metadata_before_run(struct run_metadata *metadata);
/* At the end: the time, and what the sweep of the outcome really set. */
void metadata_end(struct run_metadata *metadata, const struct outcome *outcome);

#endif

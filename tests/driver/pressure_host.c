/*
 * A host program that calls the library's multi-pair and DVFS entries the way a test suite on the
 * device would, with dispositions of its own for the stop signals:
 *   pressure_host ENTRY G_INDEX RUNTIME [ignore=SIG] [handler=SIG] [pairs=N] [flag=N] [thread] [fork_in_thread=MS]
 *                 [figures] [rotation] [domains]...
 * ENTRY is pressure (cci_pressure), every_cpu (cci_pressure_every_cpu), storm (cci_pressure_storm
 * with each policy's own dwell), rt (rt_cohprobe), kel_rt (kel_rt_cohprobe), dvfs
 * (dvfs_process_ap for all clusters) or kel_dvfs (kel_dvfs_process_ap). SIG is INT, TERM or HUP.
 * pairs=N writes N into the discovered record's pair count, as only a host can. flag=N sets the
 * DVFS flag. thread starts a thread of the host's own first, which idles with every signal held;
 * fork_in_thread=MS starts one that, MS milliseconds later, forks a child that lives 5 seconds and
 * holds a copy of every descriptor the host had open at that moment.
 * After the call it prints "result R" and, per stop signal, "disposition SIG default|ignore|host";
 * with figures, then the run's figures from get_cci_pressure_figures: "figures -1" when the call
 * gave none, else one "run" line, one "pair" line per pair slot and one "sweep" line, each a list
 * of NAME=VALUE words; with rotation, those of get_cci_rotation_figures: "rotation -1", or one
 * "rotation" line and one "rotated" line per pair it holds; with domains, those of
 * get_cci_domain_figures: "domains -1", or one "domains" line, one "domain_cluster" line per cluster
 * slot and one "domain_policy" line per policy it holds; with watch_domains, a thread of its own reads
 * those figures while the run goes, and the first reading that has a window on the first policy is
 * printed after the others as the same lines begun with "live_" ("live_domains none": none seen).
 * Its handler prints "host handler SIGNUM" each time it runs.
 */
#define _POSIX_C_SOURCE 200809L
#include "cohprobe.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const struct {
    const char *name;
    int number;
} stop_signals[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};

static void host_handler(int signal_number)
{
    char line[] = "host handler 00\n";
    line[13] = (char)('0' + signal_number / 10);
    line[14] = (char)('0' + signal_number % 10);
    (void)write(1, line, sizeof(line) - 1);
}

static void *idle_thread(void *unused)
{
    (void)unused;
    for (;;) {
        (void)pause();
    }
    return NULL;
}

static long fork_delay_ms;

static void *forking_thread(void *unused)
{
    (void)unused;
    struct timespec delay = {fork_delay_ms / 1000, (fork_delay_ms % 1000) * 1000000L};
    (void)nanosleep(&delay, NULL);
    if (fork() == 0) {
        struct timespec life = {5, 0};
        (void)nanosleep(&life, NULL);
        _exit(0);
    }
    return NULL;
}

/* A thread with every signal held; its handle into thread. */
static int start_thread(void *(*body)(void *), pthread_t *thread)
{
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    int result = pthread_create(thread, NULL, body, NULL);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    return result;
}

static void print_figures(void)
{
    cci_pressure_figures f;
    memset(&f, 0xA5, sizeof(f));
    if (get_cci_pressure_figures(&f) != 0) {
        printf("figures -1\n");
        return;
    }
    printf("run version=%u state=%d result=%d stop_signal=%d first_pair=%u pair_end=%u elapsed_usec=%lld\n", f.version,
           f.state, f.result, f.stop_signal, f.first_pair, f.pair_end, (long long)f.elapsed_usec);
    for (int i = 0; i < COHPROBE_PAIR_SLOTS; ++i) {
        const cci_pair_figures *p = &f.pairs[i];
        printf("pair index=%d cpux=%d cpuy=%d outcome=%d fail_step=%d cycles=%llu elapsed_usec=%lld "
               "mismatch_seen=%u mismatch_offset=%u expected=%u found=%u wait_status=%d\n",
               i, p->cpux, p->cpuy, p->outcome, p->fail_step, (unsigned long long)p->cycles, (long long)p->elapsed_usec,
               p->mismatch_seen, p->mismatch_offset, p->expected, p->found, p->wait_status);
    }
    printf("sweep state=%d result=%d passes=%u refused0=%u refused1=%u refused2=%u restore=%d\n", f.sweep.state,
           f.sweep.result, f.sweep.passes, f.sweep.refused_writes[0], f.sweep.refused_writes[1],
           f.sweep.refused_writes[2], f.sweep.restore);
}

static void print_rotation_figures(void)
{
    cci_rotation_figures f;
    memset(&f, 0xA5, sizeof(f));
    if (get_cci_rotation_figures(&f) != 0) {
        printf("rotation -1\n");
        return;
    }
    printf("rotation version=%u state=%d result=%d rounds=%u rounds_to_cover=%u pair_count=%u pairs_not_kept=%u "
           "elapsed_usec=%lld\n",
           f.version, f.state, f.result, f.rounds, f.rounds_to_cover, f.pair_count, f.pairs_not_kept,
           (long long)f.elapsed_usec);
    for (uint32_t i = 0; i < f.pair_count && i < COHPROBE_ROTATION_PAIR_SLOTS; ++i) {
        const cci_pair_figures *p = &f.pairs[i];
        printf("rotated index=%u cpux=%d cpuy=%d outcome=%d fail_step=%d cycles=%llu elapsed_usec=%lld "
               "mismatch_seen=%u wait_status=%d\n",
               i, p->cpux, p->cpuy, p->outcome, p->fail_step, (unsigned long long)p->cycles, (long long)p->elapsed_usec,
               p->mismatch_seen, p->wait_status);
    }
}

/* The lines of one reading of get_cci_domain_figures, each kind of line begun with prefix. */
static void print_domain_reading(const char *prefix, const cci_domain_figures *f)
{
    printf("%sdomains version=%u state=%d rule=%d idle=%d idle_states_forbidden=%u policy_count=%u "
           "policies_not_kept=%u\n",
           prefix, f->version, f->state, f->cluster_rule, f->idle, f->idle_states_forbidden, f->policy_count,
           f->policies_not_kept);
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        const cci_domain_cluster_figures *c = &f->clusters[i];
        printf("%sdomain_cluster index=%d first_cpu=%u cpu_count=%u first_policy=%u policy_count=%u\n", prefix, i,
               c->first_cpu, c->cpu_count, c->first_policy, c->policy_count);
    }
    for (uint32_t i = 0; i < f->policy_count && i < COHPROBE_DOMAIN_POLICY_SLOTS; ++i) {
        const cci_domain_policy_figures *p = &f->policies[i];
        printf("%sdomain_policy index=%u policy=%d cluster=%u swept=%d windows=%u refused_writes=%u\n", prefix, i,
               p->policy, p->cluster, p->swept, p->windows, p->refused_writes);
    }
}

static void print_domain_figures(void)
{
    cci_domain_figures f;
    memset(&f, 0xA5, sizeof(f));
    if (get_cci_domain_figures(&f) != 0) {
        printf("domains -1\n");
        return;
    }
    print_domain_reading("", &f);
}

/* Reads the domains' figures every 10 ms while a run goes, until the first policy has a window,
 * and prints that reading with the prefix "live_" once the call has returned. */
static cci_domain_figures live_reading;
static int live_seen;
static volatile int live_stop;

static void *domain_watcher(void *unused)
{
    (void)unused;
    while (!live_stop) {
        cci_domain_figures f;
        if (get_cci_domain_figures(&f) == 0 && f.state == CCI_RUN_RUNNING && f.policy_count > 0 &&
            f.policies[0].windows > 0) {
            live_reading = f;
            live_seen = 1;
            return NULL;
        }
        struct timespec pause_time = {0, 10000000L};
        (void)nanosleep(&pause_time, NULL);
    }
    return NULL;
}

static int signal_by_name(const char *name)
{
    for (size_t i = 0; i < sizeof(stop_signals) / sizeof(stop_signals[0]); ++i) {
        if (strcmp(stop_signals[i].name, name) == 0) {
            return stop_signals[i].number;
        }
    }
    return -1;
}

int main(int argc, char *argv[])
{
    if (argc < 4) {
        fprintf(stderr, "usage: pressure_host ENTRY G_INDEX RUNTIME [ignore=SIG] [handler=SIG] [pairs=N] [flag=N] "
                        "[thread] [fork_in_thread=MS]...\n");
        return 2;
    }
    int pairs = -1;
    int figures = 0;
    int rotation = 0;
    int domains = 0;
    int watch = 0;
    pthread_t watcher;
    for (int i = 4; i < argc; ++i) {
        if (strcmp(argv[i], "domains") == 0) {
            domains = 1;
            continue;
        }
        if (strcmp(argv[i], "watch_domains") == 0) {
            if (start_thread(domain_watcher, &watcher) != 0) {
                fprintf(stderr, "no thread\n");
                return 2;
            }
            watch = 1;
            continue;
        }
        if (strcmp(argv[i], "figures") == 0) {
            figures = 1;
            continue;
        }
        if (strcmp(argv[i], "rotation") == 0) {
            rotation = 1;
            continue;
        }
        if (strncmp(argv[i], "pairs=", 6) == 0) {
            pairs = atoi(argv[i] + 6);
            continue;
        }
        if (strncmp(argv[i], "flag=", 5) == 0) {
            set_dvfs_flag(atoi(argv[i] + 5));
            continue;
        }
        if (strcmp(argv[i], "thread") == 0 || strncmp(argv[i], "fork_in_thread=", 15) == 0) {
            int forking = argv[i][0] == 'f';
            fork_delay_ms = forking ? atol(argv[i] + 15) : 0;
            pthread_t thread;
            if (start_thread(forking ? forking_thread : idle_thread, &thread) != 0) {
                fprintf(stderr, "no thread\n");
                return 2;
            }
            continue;
        }
        const char *equals = strchr(argv[i], '=');
        int number = equals == NULL ? -1 : signal_by_name(equals + 1);
        if (number < 0) {
            fprintf(stderr, "bad option %s\n", argv[i]);
            return 2;
        }
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = strncmp(argv[i], "ignore=", 7) == 0 ? SIG_IGN : host_handler;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, NULL);
    }
    g_index = atoi(argv[2]);
    if (pairs >= 0) {
        (void)update_topo_config();
        g_cpu_topo_config.cci_pair_num = (uint32_t)pairs;
    }
    int runtime = atoi(argv[3]);
    int32_t result = -2;
    if (strcmp(argv[1], "pressure") == 0) {
        result = cci_pressure((uint32_t)runtime);
    } else if (strcmp(argv[1], "every_cpu") == 0) {
        result = cci_pressure_every_cpu((uint32_t)runtime);
    } else if (strcmp(argv[1], "storm") == 0) {
        result = cci_pressure_storm((uint32_t)runtime, 0);
    } else if (strcmp(argv[1], "rt") == 0) {
        result = rt_cohprobe();
    } else if (strcmp(argv[1], "kel_rt") == 0) {
        result = kel_rt_cohprobe();
    } else if (strcmp(argv[1], "dvfs") == 0) {
        (void)update_topo_config();
        result = dvfs_process_ap(ALL_CLUSTER, runtime);
    } else if (strcmp(argv[1], "kel_dvfs") == 0) {
        (void)update_topo_config();
        result = kel_dvfs_process_ap(ALL_CLUSTER, runtime);
    } else {
        fprintf(stderr, "unknown entry %s\n", argv[1]);
        return 2;
    }
    printf("result %d\n", result);
    for (size_t i = 0; i < sizeof(stop_signals) / sizeof(stop_signals[0]); ++i) {
        struct sigaction now;
        sigaction(stop_signals[i].number, NULL, &now);
        const char *kind = now.sa_handler == SIG_DFL        ? "default"
                           : now.sa_handler == SIG_IGN      ? "ignore"
                           : now.sa_handler == host_handler ? "host"
                                                            : "other";
        printf("disposition %s %s\n", stop_signals[i].name, kind);
    }
    if (figures) {
        print_figures();
    }
    if (rotation) {
        print_rotation_figures();
    }
    if (domains) {
        print_domain_figures();
    }
    if (watch) {
        live_stop = 1;
        (void)pthread_join(watcher, NULL);
        if (live_seen) {
            print_domain_reading("live_", &live_reading);
        } else {
            printf("live_domains none\n");
        }
    }
    fflush(stdout);
    return 0;
}

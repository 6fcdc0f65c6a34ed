/*
 * The record of a run: one list of test points built from the run's outcome, with the run's own
 * figures beside it. The three formats only walk it; every verdict is worked out here, once.
 */
#ifndef COHPROBE_RUNNER_RECORD_H
#define COHPROBE_RUNNER_RECORD_H

#include "categories.h"
#include "options.h"
#include "outcome.h"
#include "run_metadata.h"

#include <stdint.h>

enum point_result { RESULT_PASS, RESULT_FAIL, RESULT_SKIP };
/* What a test point stands for: the run as a whole (a run skipped, refused, stopped before it
 * began, or whose device check failed), a pair, the sweep, the restore. */
enum point_kind { POINT_RUN, POINT_PAIR, POINT_SWEEP, POINT_RESTORE, POINT_STORM, POINT_SELF_CHECK };

struct pair_point {
    int index;        /* the pair's index in the topology; 0 in the pair mode */
    int cycles_known; /* 0 for a pair-mode test whose figures died with it */
    cci_pair_figures figures;
};

struct test_point {
    enum point_kind kind;
    char name[32];
    enum point_result result;
    /* Why it did not pass (NULL for a pass or a skip), and in words; the directive of its KTAP
     * line. */
    const char *category;
    char reason[256];
    enum point_directive directive;
    /* A self-check's fault (step 0: a clean test) and whether it ran in a pressure run; its pair's
     * figures are figures.pair. */
    struct {
        uint64_t cycle;
        int32_t step;
        uint32_t offset;
        int pressure;
    } injected;
    union {
        struct pair_point pair;
        cci_sweep_figures sweep;
        int32_t restore; /* CCI_RESTORE_... */
        dvfs_storm_figures storm;
    } figures;
};

struct cluster_entry {
    uint32_t index;
    const char *name;
    uint32_t first_cpu;
    uint32_t cpus;
};

/* Points: the pairs (as many as a rotation keeps), then in the pressure mode the sweep and the
 * restore; one run point alone for a run that gave no pair. */
#define RECORD_POINT_SLOTS (COHPROBE_ROTATION_PAIR_SLOTS + 2)

struct run_record {
    enum mode mode;
    uint32_t seconds;
    enum point_result result;
    /* The run point, when the run gave no pair; its reason is the skip's for a skip. */
    const struct test_point *run_point;
    const char *run_state; /* "completed", "stopped", "refused", "error"; NULL for a skip */
    int stopped;
    int stop_signal;
    int64_t elapsed_usec;
    int have_temp_start;
    int32_t temp_start;
    int have_temp_end;
    int32_t temp_end;
    /* The topology as discovery left it; not known when discovery failed. */
    int topology_known;
    struct cluster_entry clusters[COHPROBE_CLUSTER_SLOTS];
    int cluster_count;
    uint32_t topology_pairs[COHPROBE_PAIR_SLOTS][2];
    int topology_pair_count;
    /* An --every-cpu run: its pairs are the rotation's, by the order first tested. */
    int every_cpu;
    int rotation_known;
    uint32_t rotation_rounds;
    uint32_t rotation_rounds_to_cover;
    uint32_t rotation_pairs_not_kept;
    /* A pressure run's rule, clusters, policies and idle switch, as the library gave them. */
    int domains_known;
    cci_domain_figures domains;
    struct test_point points[RECORD_POINT_SLOTS];
    int point_count;
    /* Where and when it ran; set beside the record, not built from the outcome. */
    const struct run_metadata *metadata;
};

void build_record(const struct outcome *outcome, const struct options *options, struct run_record *record);
/* A new point at the end of the record, its name and result set, everything else empty. */
struct test_point *add_point(struct run_record *record, enum point_kind kind, const char *name,
                             enum point_result result);

/* A pair's point: index is its place in the topology (its slot in a rotation), pair_mode 1 for
 * the pair mode's one pair. */
void add_pair(struct run_record *record, const cci_pair_figures *figures, int index, int cycles_known, int pair_mode);
/* The sweep's point and the restore's, after the pairs of a pressure run. */
void add_sweep_and_restore(struct run_record *record, const cci_sweep_figures *sweep);

/* The names the formats give the figures' states. */
const char *pair_outcome_name(int32_t outcome);
const char *sweep_state_name(int32_t state);
const char *cluster_rule_name(int32_t rule);
const char *idle_switch_name(int32_t idle);
const char *restore_name(int32_t restore);

/* A new point at the end of the record, and the reason of a point. */
struct test_point *add_point(struct run_record *record, enum point_kind kind, const char *name,
                             enum point_result result);
void set_reason(struct test_point *point, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Seconds of a pair's figures. */
double pair_seconds(const cci_pair_figures *pair);

/* The point of that kind, or NULL. */
const struct test_point *find_point(const struct run_record *record, enum point_kind kind);

#endif

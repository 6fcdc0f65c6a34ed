/*
 * cohprobe: stress test of the cache-coherent interconnect and caches of multi-cluster Arm CPUs.
 *
 * The whole exported C interface of libcohprobe.so. Functions that can fail return 0 on success and
 * -1 on failure; queries return bool; out-parameters are written only on success unless noted.
 * A failure is reported on standard output and in the platform log where it happens, before it is
 * returned, with these exceptions, which return without a report of their own: a lookup that finds
 * its cluster absent (an ordinary answer: get_index_by_cluster, get_cluster_by_index,
 * get_cluster_type_name), get_cci_last_stats, get_cci_last_pair_figures,
 * get_cci_pressure_figures and get_cci_domain_figures before any run, a write that the node refuses or
 * takes short (write_node, write_str_to_node), get_highest_temp when no cluster is present or none
 * reads above -10000, and a DVFS run cut short by a stop signal (dvfs_process_ap,
 * kel_dvfs_process_ap).
 * The library's own `main` (the cohprobe command) is exported too but deliberately not declared
 * here, so that a host program's own `main` still compiles.
 *
 * Words of the exported names, which host programs link against and which therefore stay:
 *   kel_      the devfreq platform variant: its twins of the cpufreq operations and its hooks;
 *   morvane   the platform whose hooks (adjust_cluster_topo, set_index_flag and the like) and
 *             platform-specific pieces the library's platform_morvane holds;
 *   phase_    parse (phase_topology parses one CPU's topology nodes into the record);
 *   coredid, corednum   first CPU and CPU count (get_coredid_by_cluster, get_corednum_by_cluster);
 *   existed   exists (is_node_existed, is_cluster_existed).
 */
#ifndef COHPROBE_H
#define COHPROBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#if defined(__GNUC__)
#define COHPROBE_API __attribute__((visibility("default")))
#else
#define COHPROBE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Number of cluster slots (0 little, 1 mid, 2 big) and of frequencies kept per cluster. */
#define COHPROBE_CLUSTER_SLOTS 3
#define COHPROBE_FREQ_SLOTS 20
/* Most CCI pairs a topology record holds. */
#define COHPROBE_PAIR_SLOTS 3
/* CPU numbers the library can pin a process to: 0 to COHPROBE_CPU_SLOTS - 1 (the C library's
 * affinity set). */
#define COHPROBE_CPU_SLOTS 1024

/* ---- Device nodes and clock ---------------------------------------------------------------- */

/* True when path can be canonicalised and exists; false otherwise, with a report for a null path
 * or one that is too long or cannot be canonicalised. */
COHPROBE_API bool is_node_existed(const char *path);
/* One write of count bytes; 0 when all were written, -1 otherwise (a refused or short write
 * without a report). Never creates the node. */
COHPROBE_API int32_t write_node(const char *path, const void *data, int32_t count);
/* Writes text without its terminator, as write_node does; 0 on success, -1 for a null path or
 * text or when the write fails. */
COHPROBE_API int32_t write_str_to_node(const char *path, const char *text);
/* One read of at most count bytes; bytes read (0 at end of file) or -1. Does not terminate buf. */
COHPROBE_API int32_t read_node(const char *path, void *buf, int32_t count);
/* Clocks. These two measure wall-clock time (gettimeofday) from a stamp the host took itself with
 * gettimeofday, so a change of the system time moves their answer (negative after a step back
 * past the stamp). The library's own time limits do not use them: the run time of cci_main, of
 * dvfs_process_ap and kel_dvfs_process_ap, and the hang deadline of the multi-pair run are
 * measured on the monotonic clock, which a change of the system time does not move. */
/* Microseconds of wall-clock time since *start, or -1 for a null start. */
COHPROBE_API int64_t get_passed_usec(const struct timeval *start);
/* True once at least seconds of wall-clock time have passed since *start; false otherwise and for
 * a null start. */
COHPROBE_API bool is_time_expired(const struct timeval *start, uint32_t seconds);

/* ---- Pair coherency engine ----------------------------------------------------------------- */

/* Runs the pair test on cpux (this process) and cpuy (a sub process) for at least runtime
 * seconds of the monotonic clock. 0 when every cycle passed. -1 at once, before anything starts,
 * when cpux equals cpuy; -1 when a side cannot be pinned to its CPU (absent, offline, outside the
 * allowed set, or a number outside 0 to COHPROBE_CPU_SLOTS - 1: a warning names the side, and a sub process that
 * cannot be pinned ends, so that the test fails as for a sub process that ended); -1 when a cycle
 * failed, the sub process ended or gave no outcome of a cycle within about 10 seconds, this
 * process itself did not run for 10 seconds or longer during the cycles (stopped or frozen: the
 * same bound as its sub's), or the set-up failed. Noticing an ended or silent sub process needs
 * a once-a-second timer: where none can be created ("cycle wait bound unavailable"), such a sub
 * process (one that could not be pinned included) is waited for without end. */
COHPROBE_API int32_t cci_main(int32_t cpux, int32_t cpuy, uint32_t runtime);
/* Fills count entries with 4 bytes each from /dev/urandom; 0 on success (also for count 0),
 * -1 when the device is missing, the table is null or a read fails (entries already read keep
 * their bytes). */
COHPROBE_API int32_t get_random_pattern(uint32_t *pattern_table, uint32_t count);

/* Figures of the last cci_main of this process. */
typedef struct cci_stats {
    uint64_t cycles;      /* cycles started */
    int64_t elapsed_usec; /* from the first cycle to the end of the loop */
    int32_t fail_step;    /* 2, 3 or 4 for a failed cycle, -1 when the last cycle passed,
                             0 when no cycle ran or the last one got no outcome (sub process
                             ended or stalled) */
} cci_stats;

/* 0 and *stats filled after a cci_main of this process; -1 for a null pointer or when this
 * process has not run cci_main yet. */
COHPROBE_API int32_t get_cci_last_stats(cci_stats *stats);

/* Outcome of one pair test in the figures records below (the records hold it as int32_t). */
enum cci_pair_outcome {
    /* not started: before g_index, in a refused run, or stopped first */
    CCI_PAIR_NOT_STARTED = 0,
    /* still running (figures read during the run) */
    CCI_PAIR_RUNNING = 1,
    /* every cycle passed until the time was up */
    CCI_PAIR_PASSED = 2,
    /* the pair test failed: fail_step > 0 for a failed cycle, 0 for a failed set-up or a sub
     * process lost */
    CCI_PAIR_FAILED = 3,
    /* no verdict: the process could not be started, ended without one (a signal, a crash), its
     * end could not be read, or it hung */
    CCI_PAIR_LOST = 4,
    /* ended by the run's stop signal before its time was up */
    CCI_PAIR_STOPPED = 5
};

/* What ended a pair test that did not pass, as the pair test itself knows it, in the figures
 * records below (held as int32_t): CCI_PAIR_CATEGORY_NONE until the pair test has ended by
 * itself, so also for most pairs that a multi-pair run calls CCI_PAIR_LOST or CCI_PAIR_STOPPED. */
enum cci_pair_category {
    /* passed, still running or not started */
    CCI_PAIR_CATEGORY_NONE = 0,
    /* a byte read back was not the byte written: fail_step 2, 3 or 4 */
    CCI_PAIR_CATEGORY_COHERENCY = 1,
    /* a process of the pair could not be pinned to its CPU */
    CCI_PAIR_CATEGORY_UNPINNABLE = 2,
    /* the semaphore, the shared buffer, the sub process or a signal handler could not be set up */
    CCI_PAIR_CATEGORY_SETUP = 3,
    /* the sub process ended, or was reaped by another, during the cycles */
    CCI_PAIR_CATEGORY_SUB_LOST = 4,
    /* the sub process was alive but gave no outcome of a cycle for about 10 seconds (stopped,
     * frozen, or not scheduled) */
    CCI_PAIR_CATEGORY_SUB_STALLED = 5,
    /* the main process itself did not run for 10 seconds or longer during the cycles (stopped,
     * frozen, or not scheduled) */
    CCI_PAIR_CATEGORY_MAIN_STALLED = 6,
    /* the kernel refused to send a signal of the handshake */
    CCI_PAIR_CATEGORY_SEND_REFUSED = 7
};

/* Figures of one pair test; 48 bytes, every field at its natural alignment:
 *   offset 0 cpux, 4 cpuy, 8 outcome, 12 fail_step, 16 cycles, 24 elapsed_usec,
 *   32 mismatch_offset, 36 mismatch_seen, 37 expected, 38 found, 39 reserved (0),
 *   40 wait_status, 44 category. */
typedef struct cci_pair_figures {
    int32_t cpux;             /* CPU of the main process */
    int32_t cpuy;             /* CPU of the sub process */
    int32_t outcome;          /* CCI_PAIR_... */
    int32_t fail_step;        /* as in cci_stats */
    uint64_t cycles;          /* cycles started; of a pair that did not end by itself, as counted
                                 at its last time check (every 10 cycles) */
    int64_t elapsed_usec;     /* from the first cycle to the end of the loop, or to the moment the
                                 pair was stopped, lost or read while running */
    uint32_t mismatch_offset; /* first differing byte of the buffer, when mismatch_seen */
    uint8_t mismatch_seen;    /* 1: the next two fields and mismatch_offset hold the first
                                 differing byte, whichever process of the pair found it */
    uint8_t expected;         /* the byte that was written */
    uint8_t found;            /* the byte that was read */
    uint8_t reserved;
    int32_t wait_status; /* raw waitpid status of a multi-pair run's pair process, else 0 */
    int32_t category;    /* CCI_PAIR_CATEGORY_...; the field was reserved (0) before */
} cci_pair_figures;

/* 0 and *figures filled after a cci_main of this process (wait_status 0); -1 for a null pointer
 * (reported) or when this process has not run cci_main yet. */
COHPROBE_API int32_t get_cci_last_pair_figures(cci_pair_figures *figures);
/* 0 and *figures filled with the figures so far of the cci_main running in this process (outcome
 * CCI_PAIR_RUNNING, cycles as counted at its last time check), or once it has ended those of
 * get_cci_last_pair_figures; -1, without a report, for a null pointer or before any cci_main of
 * this process. Another thread of the host or a signal handler may ask at any moment: the call is
 * async-signal-safe. */
COHPROBE_API int32_t get_cci_pair_figures_so_far(cci_pair_figures *figures);

/* Self-check of the checker: arms a fault that the library itself makes in the pair test's shared
 * buffer, so that a host can see the test catch it on this device. In every later pair test of
 * cpux and cpuy started by this process (cci_main, or a pair process of cci_pressure or
 * rt_cohprobe forked from it; no other process), in its cycle number cycle (counted from 1), the
 * side that fills the buffer for the check of step (2: the sub's check of P, 3: the main's check
 * of ~P, 4: the sub's second check of P) flips the lowest bit of the byte at offset (0-1023)
 * before it hands the buffer over, and says so on standard output and in the log
 * ("self-check: byte <offset> of the buffer changed from 0x<was> to 0x<now> in cycle <cycle>, for
 * step <step>"). The pair test must then fail in that cycle as for any differing byte: the
 * checking side's "error. expect" line, fail_step = step, category CCI_PAIR_CATEGORY_COHERENCY,
 * mismatch_offset = offset, expected = the byte written, found = it with the lowest bit flipped;
 * the cycles before it pass as usual. The fault stays armed until the next call; cycle 0 disarms.
 * Returns 0 when armed or disarmed; -1 (reported as invalid param) for a step outside 2-4 or an
 * offset of 1024 or more, arming nothing. A library built with COHPROBE_SELF_CHECK_INJECTION off
 * returns the same but arms nothing: a self-check against it fails, as it must. */
COHPROBE_API int32_t cci_arm_self_check(int32_t cpux, int32_t cpuy, uint64_t cycle, int32_t step, uint32_t offset);

/* ---- CPU topology -------------------------------------------------------------------------- */

typedef struct cpu_topo_config {
    uint8_t has_cluster[COHPROBE_CLUSTER_SLOTS];   /* 1 = the cluster exists */
    uint32_t coreid_start[COHPROBE_CLUSTER_SLOTS]; /* first CPU of the cluster */
    uint32_t core_num[COHPROBE_CLUSTER_SLOTS];     /* CPUs in the cluster */
    uint32_t cci_pair_num;                         /* valid pair entries, 0 to 3 */
    uint32_t cci_pair_x[COHPROBE_PAIR_SLOTS];
    uint32_t cci_pair_y[COHPROBE_PAIR_SLOTS];
} cpu_topo_config;

/* Cluster selectors: single clusters and groups of clusters. */
enum cpu_cluster {
    LITTLE_CLUSTER = 0,
    MID_AND_BIG_CLUSTER = 1,
    BIG_CLUSTER = 2,
    ALL_CLUSTER = 3,
    MID_CLUSTER = 4,
    MAX_CLUSTER = 5
};

/* Built in as clusters 0-3, 4-6, 7 with pairs (0,3) (1,4) (2,5); rewritten by update_topo_config. */
COHPROBE_API extern cpu_topo_config g_cpu_topo_config;
/* First CCI pair of the multi-pair run, compared unsigned: a negative value selects no pair. The
 * value 1 also marks a platform without idle states. */
COHPROBE_API extern int32_t g_index;
/* 1 replaces topology discovery by the devfreq platform's hook. */
COHPROBE_API extern int32_t g_kel_flag;

/* Cluster index (0-2) of a present single cluster; -1 otherwise. */
COHPROBE_API int32_t get_index_by_cluster(uint32_t cluster, uint32_t *index);
/* Selector of a present cluster index; -1 otherwise. */
COHPROBE_API int32_t get_cluster_by_index(uint32_t index, uint32_t *cluster);
/* True only for a single-cluster selector whose cluster is present. */
COHPROBE_API bool is_cluster_existed(uint32_t cluster);
/* First CPU of the first present cluster of the selector and the summed CPU count; -1 when none
 * of its clusters is present or the selector is invalid. */
COHPROBE_API int32_t get_coredid_by_cluster(uint32_t cluster, uint32_t *coreid_start, uint32_t *core_num);
/* Summed CPU count of the present clusters of the selector (0 when none); -1 for bad input. */
COHPROBE_API int32_t get_corednum_by_cluster(uint32_t cluster, uint32_t *core_num);
/* First CPU of the cluster holding coreid; -1 when no present cluster holds it. */
COHPROBE_API int32_t get_coreid_start_by_coreid(uint32_t coreid, uint32_t *coreid_start);
/* Selector of the cluster holding coreid; -1 when no present cluster holds it. */
COHPROBE_API int32_t get_cluster_by_coreid(uint32_t coreid, uint32_t *cluster);
/* Clears the cluster fields of one index (0-2); any other index changes nothing. */
COHPROBE_API void init_topo_config_cluster(int32_t index);
/* Clears the cluster fields of all indices; the pairs stay. */
COHPROBE_API void init_topo_config_all_cluster(void);

/* Discovers the topology from sysfs once per process; 0 on success (or when already done, or
 * when g_kel_flag is 1), -1 when discovery failed (the record's clusters may then be cleared or
 * partly filled, its pairs are kept, and the next call scans again). Each package id is a
 * cluster; where all CPUs share one package, the CPUs of each cluster_id are one, and where they
 * share one cluster_id too, the CPUs of each cpufreq policy (two to four groups, in the order of
 * their first CPUs; of four, the two between the first and the last form the mid cluster when
 * their CPUs run on; five or more cluster ids, or four with a gap, fail discovery, as does a tree
 * that does not add up). The first line of discovery names the rule that gave the clusters. */
COHPROBE_API int32_t update_topo_config(void);
/* Records the cluster of one CPU; 0 when recorded now or before, -1 when its topology nodes cannot
 * be read or parsed, its sibling list does not hold it, or its package id is not a cluster index
 * (0-2). */
COHPROBE_API int32_t phase_topology(int32_t cpu);
/* Package id of a CPU; -1 on failure. */
COHPROBE_API int32_t get_cluster_id(int32_t cpu, int32_t *cluster_id);
/* First CPU and CPU count of the first range of a CPU's sibling list; -1 on failure. */
COHPROBE_API int32_t get_core_info(int32_t cpu, int32_t *core_start, int32_t *core_num);
/* Reports the cluster part and the valid pairs of the record (at most 3), one error-format line
 * each on standard output and in the platform log. */
COHPROBE_API void print_topo_and_cci_info(void);
/* Platform hook called with a CPU's cluster values before they are recorded, so that a platform
 * can rewrite them; does nothing in this build. */
COHPROBE_API void adjust_cluster_topo(int32_t *cluster_id, int32_t *core_start, int32_t *core_num, int32_t cpu);
/* Topology hook of the devfreq platform; always 0. */
COHPROBE_API int32_t kel_update_topo_config(void);

/* Name of a selector ("LITTLE_CLUSTER" ...), "NULL" above MAX_CLUSTER; never null. */
COHPROBE_API const char *get_cluster_name(uint32_t cluster);
/* Thermal type name "cluster<ordinal>" of a present single cluster and its ordinal; -1 on
 * failure (the ordinal may already be stored when only the formatting failed). */
COHPROBE_API int32_t get_cluster_type_name(uint32_t cluster, uint32_t *cluster_index, char *type_name, size_t len);

/* ---- Frequency, idle and power control ----------------------------------------------------- */

typedef struct platform_config {
    uint32_t cfg_value;     /* 4194304 */
    uint32_t dvfs_delay_us; /* settle time after each frequency lock */
} platform_config;

COHPROBE_API extern const platform_config g_platform_config;

COHPROBE_API int get_dvfs_flag(void);
/* 4 holds the big cluster at its highest frequency and changes which clusters are restored. */
COHPROBE_API void set_dvfs_flag(int flag);
/* Current cpufreq frequency of a CPU: an unsigned 32-bit number stored as its bit pattern (read
 * *freq as uint32_t); a number above 4294967295 gives 4294967295, text that is not a number 0.
 * -1 on failure. */
COHPROBE_API int32_t get_current_cpufreq(int cpu, int32_t *freq);
/* Writes the CPU's frequency window (max, min, max); -1 for a null text, when its cpufreq directory
 * is missing, when a path does not format, or when the kernel refuses the minimum or the second
 * maximum (one line with the value, the node and errno each; the first maximum may be refused on
 * the way down by kernels that keep the maximum above the minimum). */
COHPROBE_API int32_t unlock_freq_cpu(int cpu, const char *min_freq, const char *max_freq);
/* Locks a cluster index to first_freq, settles, then to second_freq, settles. Each frequency is taken
 * as the unsigned 32-bit number whose bit pattern the int carries (pass a uint32_t value). 0, or -1
 * for a cluster index outside 0-2 or when a lock cannot be made or is refused (as unlock_freq_cpu
 * says; both settle times are waited all the same). */
COHPROBE_API int32_t do_dvfs(int cluster_index, int first_freq, int second_freq);
/* Reads the lists anew and locks every present cluster at the last frequency of its list; -1 when
 * a list cannot be read or is refused (an entry that is not a plain decimal from 1 to 4294967295:
 * that cluster is left alone), or a cluster's lock fails or is refused (the clusters before it stay
 * locked). */
COHPROBE_API int32_t lock_highest_freq(void);
/* Reads the lists anew and sets every present cluster's minimum to the first and maximum to the
 * last listed frequency (of at most 20 read); while the DVFS flag is 4, the mid cluster is left
 * alone. -1 when a list cannot be read, or a cluster's unlock fails (the clusters after it are left
 * as they are); also, once the other clusters are done, when a list is refused (that cluster is
 * left alone) or a write is refused. */
COHPROBE_API int32_t restore_freq(void);
/* Platform hook of the cpufreq functions, called after each lock of a sweep (lock 1) and before
 * each cluster's restore (lock 0); does nothing in this build. */
COHPROBE_API void lock_or_unlock_big_cluster_freq(int cpu, const char *first_freq, const char *second_freq, int lock);

/* Sweeps the selected clusters between the first and last listed frequency, pass after pass until
 * seconds have passed on the monotonic clock, with idle states 0-2 off, then switches them on and restores as
 * restore_freq does. 0 on success, and when cpufreq is unavailable (it then only sleeps for
 * seconds); -1 when another process's run holds the device (refused before anything is read or
 * written: one run at a time changes the device), for a selector outside 0-4 (before anything is
 * switched), when the idle states cannot be switched, the switch back or the restore fails, when
 * the kernel refuses a write (refused at the start, the run ends there after putting back what it
 * had changed; refused in the sweep or the restore, once the end is made), when a frequency list
 * holds an entry that is not a plain decimal from 1 to 4294967295 (that cluster is left alone), when
 * the guardian of its end cannot be started or the end does not fit it (before anything is
 * written), or a SIGINT, SIGTERM or SIGHUP that the caller does not ignore cut the run short: the
 * device is put back first, then the signal goes to the caller's own disposition (the default
 * ends the process). Once it has begun to write, a guardian process makes the same end writes if
 * the caller dies (SIGKILL, a crash) before the run has made them itself. */
COHPROBE_API int32_t dvfs_process_ap(int cluster, int seconds);
/* Locks the big cluster (index 2) at the last frequency of its list through cpufreq, once per
 * process; nothing (and no hold counted) when it is absent or its list is unusable. 0, or -1 when
 * the lock is refused (as do_dvfs says; no hold counted, a later call tries again). */
COHPROBE_API int32_t keep_big_cluster_highest_freq(uint32_t freq_table[COHPROBE_CLUSTER_SLOTS][COHPROBE_FREQ_SLOTS],
                                                   int32_t freq_count[COHPROBE_CLUSTER_SLOTS]);

/* The same operations on per-cluster devfreq devices "/sys/class/devfreq/cluster%d_devfreq", the
 * device number being the cluster's first CPU; without the platform hook, without idle-state
 * switching, and while the DVFS flag is 4 kel_restore_freq and the run's restore touch no device.
 * devfreq counts in Hz (2.4 GHz is 2419200000, above INT32_MAX): the current frequency is stored
 * as the bit pattern of an unsigned 32-bit number, as by get_current_cpufreq (read *freq as
 * uint32_t). */
COHPROBE_API int32_t kel_get_current_cpufreq(int device, int32_t *freq);
COHPROBE_API int32_t kel_unlock_freq_cpu(int device, const char *min_freq, const char *max_freq);
/* Each frequency is taken as the unsigned 32-bit number whose bit pattern the int carries. */
COHPROBE_API int32_t kel_do_dvfs(int cluster_index, int first_freq, int second_freq);
COHPROBE_API int32_t kel_lock_highest_freq(void);
COHPROBE_API int32_t kel_restore_freq(void);
COHPROBE_API int32_t kel_dvfs_process_ap(int cluster, int seconds);

/* Brings every core of a cluster index online (1) or offline (0); -1 for an invalid or absent
 * cluster or a core that cannot be switched (the cores switched before it stay switched; a write
 * the kernel refuses has a line with errno). */
COHPROBE_API int32_t cpu_cluster_power_ctrl(uint32_t clusterid, uint32_t power_ctrl);

/* ---- Thermal readings ---------------------------------------------------------------------- */

/* Temperature (millidegrees Celsius as the kernel gives it) of a single cluster; -1 on failure. */
COHPROBE_API int32_t get_temp_by_cluster(uint32_t cluster, int32_t *temp);
/* Temperature of the cluster holding coreid; -1 on failure. */
COHPROBE_API int32_t get_temp_by_coreid(uint32_t coreid, int32_t *temp);
/* Discovers the topology if not yet done, then the highest temperature over the present
 * clusters; readings at or below -10000 do not count. -1 when no cluster gave a reading. */
COHPROBE_API int32_t get_highest_temp(int32_t *temp);

/* ---- DVFS storm --------------------------------------------------------------------------- */

/* Most cpufreq policies one storm steps. */
#define COHPROBE_STORM_POLICY_SLOTS 8
/* Version of the storm's figures record; raised whenever its layout changes. */
#define COHPROBE_STORM_FIGURES_VERSION 2

/* Where a policy's dwell came from (held as int32_t). */
enum dvfs_storm_dwell_source {
    DVFS_STORM_DWELL_NONE = 0,
    /* the caller's dwell */
    DVFS_STORM_DWELL_GIVEN = 1,
    /* the policy's cpuinfo_transition_latency, rounded up to microseconds */
    DVFS_STORM_DWELL_LATENCY = 2,
    /* the latency was below 1 ms: 1 ms */
    DVFS_STORM_DWELL_FLOOR = 3,
    /* no latency could be read, or the kernel gave 4294967295 (it cannot say): 200 ms */
    DVFS_STORM_DWELL_UNKNOWN = 4
};

/* Where a policy's count of ordered pairs crossed came from (held as int32_t). */
enum dvfs_storm_pairs_source {
    /* nothing stepped */
    DVFS_STORM_PAIRS_NONE = 0,
    /* the cells of stats/trans_table that grew during the storm */
    DVFS_STORM_PAIRS_TRANS_TABLE = 1,
    /* the storm's own steps whose two writes were taken (no readable trans_table) */
    DVFS_STORM_PAIRS_STEPS = 2
};

/* State of a storm in its figures (held as int32_t). */
enum dvfs_storm_state {
    /* no storm yet (never returned by get_dvfs_storm_figures) */
    DVFS_STORM_NONE = 0,
    DVFS_STORM_RUNNING = 1,
    /* it ran its time; result says whether it passed */
    DVFS_STORM_DONE = 2,
    /* no cpufreq policy with two operating points or more: it waited out its time and changed
     * nothing */
    DVFS_STORM_NO_CPUFREQ = 3,
    /* refused before any write (the device held by another run, a policy that cannot be read or
     * opened, more policies than COHPROBE_STORM_POLICY_SLOTS, no guardian) */
    DVFS_STORM_REFUSED = 4,
    /* cut short by SIGINT, SIGTERM or SIGHUP, or by its guardian's end */
    DVFS_STORM_STOPPED = 5
};

/* Figures of one policy of a storm; 72 bytes: offset 0 steps_asked, 8 steps_made,
 * 16 refused_writes, 24 kernel_transitions, 32 first_cpu, 36 points, 40 dwell_usec,
 * 44 dwell_source, 48 kernel_counted, 52 pairs_crossed, 56 pairs_total, 60 pairs_source,
 * 64 first_refused_errno, 68 result. */
typedef struct dvfs_storm_policy_figures {
    uint64_t steps_asked;    /* steps begun, the first move from the limits found included */
    uint64_t steps_made;     /* steps whose two limit writes were both taken */
    uint64_t refused_writes; /* limit writes refused or failed */
    /* stats/total_trans after the storm minus before, when counted; while the storm runs, its
     * count at the last of the readings made once a second */
    uint64_t kernel_transitions;
    int32_t first_cpu;      /* the lowest CPU whose cpufreq directory is this policy */
    uint32_t points;        /* operating points walked: the first 20 listed at most */
    uint32_t dwell_usec;    /* hold after each step */
    int32_t dwell_source;   /* DVFS_STORM_DWELL_... */
    int32_t kernel_counted; /* 1 once stats/total_trans was read before the storm and since */
    /* ordered pairs (i, j), i != j, of operating points crossed; while the storm runs, as the
     * last of the once-a-second readings of stats/trans_table gave them (none without the table) */
    uint32_t pairs_crossed;
    uint32_t pairs_total;        /* points * (points - 1) */
    int32_t pairs_source;        /* DVFS_STORM_PAIRS_...; NONE until pairs_crossed is known */
    int32_t first_refused_errno; /* errno of the first refused write, else 0 */
    int32_t result;              /* 0, or -1 when the policy took none of its writes */
} dvfs_storm_policy_figures;

/* Figures of the last storm of this process; 608 bytes: offset 0 version, 4 state, 8 result,
 * 12 policy_count, 16 elapsed_usec, 24 policies[8] (72 bytes each), 600 temp_known,
 * 604 temp_highest. */
typedef struct dvfs_storm_figures {
    uint32_t version;      /* COHPROBE_STORM_FIGURES_VERSION */
    int32_t state;         /* DVFS_STORM_... */
    int32_t result;        /* the storm's result; -1 while it runs */
    uint32_t policy_count; /* policies[0] to policies[policy_count - 1], by first CPU */
    int64_t elapsed_usec;  /* from the first step to the last one's end, or until now while it runs */
    dvfs_storm_policy_figures policies[COHPROBE_STORM_POLICY_SLOTS];
    /* 1 once get_highest_temp gave a reading during the storm: it is read as the storm begins, at
     * most once a second while it runs (only while the readings come) and as it ends */
    int32_t temp_known;
    int32_t temp_highest; /* the highest of those readings, millidegrees Celsius */
} dvfs_storm_figures;

/* Steps every cpufreq policy of the present clusters at once, each by its own thread, through every
 * ordered pair of its listed operating points (the first 20 listed), over and over until seconds
 * have passed on the monotonic clock, with idle states 0-2 off; then switches them on and puts
 * back each policy's limits as it found them. Each step sets both limits to the next point, the
 * maximum first going up and the minimum first going down, so that the minimum is never above the
 * maximum, then holds it for the dwell: dwell_usec, or with 0 the policy's own
 * cpuinfo_transition_latency (at least 1 ms; 200 ms where the kernel gives none or 4294967295).
 * It reads the topology record as it stands (discover it first). 0 when every write was taken,
 * and when no cpufreq policy has two operating points or more (it then only sleeps for seconds);
 * -1 when another process's run holds the device, a policy's list, limits or limit nodes cannot be read or opened,
 * there are more than COHPROBE_STORM_POLICY_SLOTS policies, the guardian of its end cannot be
 * started (all before anything is written), the idle states cannot be switched, a limit write was
 * refused (a policy that takes none of its first step's writes is stepped no further), the
 * switch back or the restore fails, or a SIGINT, SIGTERM or SIGHUP that the caller does not ignore
 * cut it short (the device is put back first, then the signal goes to the caller's own
 * disposition). Once it has begun to write, a guardian process makes the same end writes if the
 * caller dies (SIGKILL, a crash); the steppers are threads of the caller, so they die with it. */
COHPROBE_API int32_t dvfs_storm_ap(uint32_t seconds, uint32_t dwell_usec);
/* 0 and *figures filled with the figures of the last dvfs_storm_ap of this process, also while it
 * runs; -1 for a null pointer (reported) or when this process has not started a storm. */
COHPROBE_API int32_t get_dvfs_storm_figures(dvfs_storm_figures *figures);

/* ---- Multi-pair run ------------------------------------------------------------------------ */

/* Every CCI pair from g_index on at once, with the sweep of dvfs_process_ap for all clusters
 * beside it, for runtime seconds; 0 pass, -1 when a pair or the sweep failed, a pair could not be
 * started, its end could not be read or it hung (killed 60 s after its run time), the pair count
 * exceeds 3, another process's run holds the device (refused before a pair starts or anything is
 * written), or a SIGINT, SIGTERM or SIGHUP that the caller does not ignore cut the run short (the
 * pairs are stopped and the device is put back first, then the signal goes to the caller's own
 * disposition). A run whose topology discovery failed or that selects no pair is refused as well,
 * -1 before a pair starts or anything is written. */
COHPROBE_API int32_t cci_pressure(uint32_t runtime);
/* The pairs of cci_pressure, with their protocol, checks and verdicts, for runtime seconds, while
 * every cpufreq policy is stepped as dvfs_storm_ap steps it (dwell_usec as it takes it, 0 for each
 * policy's own) in place of the sweep, which does not run: the run's figures come from
 * get_cci_pressure_figures (its sweep CCI_SWEEP_NOT_RUN), the storm's from get_dvfs_storm_figures.
 * 0 pass; -1 for the failures and refusals of cci_pressure, and when the storm failed or was
 * refused (a policy that takes none of its writes fails it). One run at a time: refused, before a
 * pair starts or anything is written, while another process's run holds the device. */
COHPROBE_API int32_t cci_pressure_storm(uint32_t runtime, uint32_t dwell_usec);
/* Every CCI pair from g_index on at once for 60 seconds, without the sweep; 0 pass, -1 for the
 * failures of cci_pressure other than the sweep's, with a report of its own after the run's. It
 * changes no setting and runs beside another run that holds the device. */
COHPROBE_API int32_t rt_cohprobe(void);
/* Entry of the devfreq platform; always 0. */
COHPROBE_API int32_t kel_rt_cohprobe(void);

/* The library's version, "MAJOR.MINOR.PATCH"; never null. */
COHPROBE_API const char *get_cohprobe_version(void);

/* Version of the figures records below; raised whenever their layout changes. */
#define COHPROBE_FIGURES_VERSION 1

/* State of a multi-pair run in its figures (held as int32_t). */
enum cci_run_state {
    /* no run yet (never returned by get_cci_pressure_figures) */
    CCI_RUN_NONE = 0,
    CCI_RUN_RUNNING = 1,
    /* every started pair ended by itself (passed or not) */
    CCI_RUN_COMPLETED = 2,
    /* cut short by SIGINT, SIGTERM or SIGHUP: the figures are those of what ran until then */
    CCI_RUN_STOPPED = 3,
    /* refused before any pair started (the device held by another run, more than 3 pairs) */
    CCI_RUN_REFUSED = 4
};

/* The sweep beside the pairs (held as int32_t). */
enum cci_sweep_state {
    /* no sweep: rt_cohprobe, or the run ended before it began */
    CCI_SWEEP_NOT_RUN = 0,
    /* no frequency list could be read: it waited out its time and changed nothing */
    CCI_SWEEP_NO_CPUFREQ = 1,
    /* it ran; result says whether it passed */
    CCI_SWEEP_RAN = 2
};

/* The restore at the sweep's end (held as int32_t). */
enum cci_restore_state {
    /* nothing was written that needs putting back */
    CCI_RESTORE_NOT_NEEDED = 0,
    /* idle states allowed again and every restored cluster given its range back, every write made */
    CCI_RESTORE_COMPLETE = 1,
    /* a step of the restore failed (its report says which), or the run ended before it */
    CCI_RESTORE_INCOMPLETE = 2
};

/* Figures of a run's sweep; 32 bytes: offset 0 state, 4 result, 8 passes, 12 refused_writes[3],
 * 24 restore, 28 current_cluster. */
typedef struct cci_sweep_figures {
    int32_t state;   /* CCI_SWEEP_... */
    int32_t result;  /* dvfs_process_ap's result (0 when not run) */
    uint32_t passes; /* whole passes over the clusters (lowest, highest, highest, lowest each) */
    /* limit writes of the run's locks that the kernel refused, by cluster index (a refused first
     * lock, which ends the run, included) */
    uint32_t refused_writes[COHPROBE_CLUSTER_SLOTS];
    int32_t restore; /* CCI_RESTORE_... */
    /* 1 + the cluster index whose frequency the sweep is locking now; 0 when it locks none (not
     * begun, ended, or the big cluster held by the DVFS flag). The field was reserved (0) before,
     * so that a library older than it reads as none. */
    int32_t current_cluster;
} cci_sweep_figures;

/* Figures of the last cci_pressure or rt_cohprobe of this process; 208 bytes: offset 0 version,
 * 4 state, 8 result, 12 stop_signal, 16 first_pair, 20 pair_end, 24 elapsed_usec,
 * 32 pairs[3] (48 bytes each), 176 sweep. */
typedef struct cci_pressure_figures {
    uint32_t version;    /* COHPROBE_FIGURES_VERSION */
    int32_t state;       /* CCI_RUN_... */
    int32_t result;      /* the run's result; -1 while it runs */
    int32_t stop_signal; /* the signal that stopped it, else 0 */
    uint32_t first_pair; /* pairs[first_pair] to pairs[pair_end - 1] belong to the run (g_index
                            and cci_pair_num as the run read them); the others are
                            CCI_PAIR_NOT_STARTED */
    uint32_t pair_end;
    int64_t elapsed_usec;                        /* from the start of the run to its end, or until now while it runs */
    cci_pair_figures pairs[COHPROBE_PAIR_SLOTS]; /* by pair index */
    cci_sweep_figures sweep;
} cci_pressure_figures;

/* 0 and *figures filled with the figures of the last multi-pair run of this process (cci_pressure
 * or rt_cohprobe), also while it runs: another thread of the host may ask at any moment and gets
 * the figures so far. -1 for a null pointer (reported) or when this process has not started such a
 * run. */
COHPROBE_API int32_t get_cci_pressure_figures(cci_pressure_figures *figures);
/* Platform hook run before the multi-pair run reads its first pair index; does nothing in this
 * build. */
COHPROBE_API void set_index_flag(void);

/* ---- Every CPU in a pair ----------------------------------------------------------------------- */

/* cci_pressure with pairs that rotate in rounds instead of the CCI pairs' first CPUs alone: round
 * r tests each CCI pair from g_index on with each of its CPUs moved r places on within its cluster
 * (round 0 is cci_pressure's pairs), so that after as many rounds as the largest cluster has CPUs
 * every CPU of those clusters has been in a pair with a CPU of another cluster. A round's pairs
 * begin before the last round's stop, so that the sweep always has pairs beside it, and a round
 * is shorter than a pass of the sweep. The run lasts at least runtime seconds, its sweep's whole
 * passes and enough rounds for every CPU. Results and refusals as cci_pressure's; the figures of
 * its pairs come from get_cci_rotation_figures, its run and sweep from get_cci_pressure_figures
 * (where no pair index belongs to the run: first_pair equals pair_end). */
COHPROBE_API int32_t cci_pressure_every_cpu(uint32_t runtime);

/* Slots of the rotation's figures: the distinct pairs (cpux, cpuy) a run can report. */
#define COHPROBE_ROTATION_PAIR_SLOTS 48

/* Figures of the last cci_pressure_every_cpu of this process; 2344 bytes: offset 0 version,
 * 4 state, 8 result, 12 rounds, 16 rounds_to_cover, 20 pair_count, 24 pairs_not_kept, 28 reserved,
 * 32 elapsed_usec, 40 pairs[48] (48 bytes each). */
typedef struct cci_rotation_figures {
    uint32_t version;         /* COHPROBE_FIGURES_VERSION */
    int32_t state;            /* CCI_RUN_... */
    int32_t result;           /* the run's result; -1 while it runs */
    uint32_t rounds;          /* rounds of pairs started */
    uint32_t rounds_to_cover; /* rounds that put every CPU of the run's clusters into a pair */
    uint32_t pair_count;      /* pairs[0] to pairs[pair_count - 1] hold figures */
    uint32_t pairs_not_kept;  /* rounds' pairs tested beyond the slots, whose figures are not kept */
    uint32_t reserved;
    int64_t elapsed_usec; /* from the start of the run to its end, or until now while it runs */
    /* each pair tested, in the order first tested, over all its rounds: cycles and elapsed_usec
     * summed, the outcome (with its fail_step, mismatch and wait_status) of its first round that
     * did not pass, else passed */
    cci_pair_figures pairs[COHPROBE_ROTATION_PAIR_SLOTS];
} cci_rotation_figures;

/* 0 and *figures filled with the figures of the last cci_pressure_every_cpu of this process, also
 * while it runs (the pairs of the rounds that have ended); -1 for a null pointer (reported) or when
 * this process has run none. */
COHPROBE_API int32_t get_cci_rotation_figures(cci_rotation_figures *figures);

/* ---- What a multi-pair run stressed ----------------------------------------------------------- */

/* Slots of the domains' figures: the cpufreq policies of a run's clusters that it can report. */
#define COHPROBE_DOMAIN_POLICY_SLOTS 8

/* The rule by which discovery found the clusters (held as int32_t). */
enum cci_cluster_rule {
    /* no discovery succeeded: the record holds its built-in value, or what a host wrote */
    CCI_CLUSTERS_BUILT_IN = 0,
    /* one cluster per physical_package_id */
    CCI_CLUSTERS_BY_PACKAGE_ID = 1,
    /* one cluster per cluster_id (the device tree's cpu-map), the packages giving one */
    CCI_CLUSTERS_BY_CLUSTER_ID = 2,
    /* one cluster per cpufreq policy, the packages and the cluster ids giving one */
    CCI_CLUSTERS_BY_CPUFREQ_POLICY = 3
};

/* Whether the run switched the idle states 0 to 2 off, and if not why (held as int32_t). */
enum cci_idle_switch {
    /* no sweep or storm reached its switch: rt_cohprobe, a run refused or stopped before it */
    CCI_IDLE_NOT_SWITCHED = 0,
    /* forbidden for the sweep or storm (at least one node took "1"), allowed again at its end */
    CCI_IDLE_SWITCHED = 1,
    /* cpufreq is not enabled: nothing was swept, so nothing was switched */
    CCI_IDLE_NO_CPUFREQ = 2,
    /* no CPU has idle states 0 to 2 to forbid: the frequencies were swept with idle left on */
    CCI_IDLE_NO_STATES = 3,
    /* g_index 1 (the devfreq platform's selection) skips the switch */
    CCI_IDLE_SKIPPED = 4,
    /* a write of the switch was refused: the sweep or storm ended there and failed */
    CCI_IDLE_REFUSED = 5
};

/* One cpufreq policy of a run's cluster; 20 bytes: offset 0 policy, 4 cluster, 8 swept, 12 windows,
 * 16 refused_writes. */
typedef struct cci_domain_policy_figures {
    int32_t policy;   /* its number: the first CPU of its related_cpus (policyN) */
    uint32_t cluster; /* the cluster index that holds it */
    /* 1 once a lock of the sweep (a step of the storm) had at least one of its writes taken */
    int32_t swept;
    uint32_t windows;        /* locks of the sweep whose hold ran (the storm: steps made) */
    uint32_t refused_writes; /* limit writes of the sweep (the storm) to it that the kernel refused */
} cci_domain_policy_figures;

/* One cluster of a run; 16 bytes: offset 0 first_cpu, 4 cpu_count, 8 first_policy, 12 policy_count.
 * Its policies are policies[first_policy] to policies[first_policy + policy_count - 1]. */
typedef struct cci_domain_cluster_figures {
    uint32_t first_cpu;
    uint32_t cpu_count; /* 0 for a cluster the record does not have */
    uint32_t first_policy;
    uint32_t policy_count;
} cci_domain_cluster_figures;

/* What the last cci_pressure, cci_pressure_every_cpu, cci_pressure_storm or rt_cohprobe of this
 * process stressed: the rule that gave its clusters, their cpufreq policies as the sweep (or the
 * storm) found them, by cluster index and then by policy number, and the idle states; 240 bytes:
 * offset 0 version, 4 state, 8 cluster_rule, 12 idle, 16 idle_states_forbidden, 20 policy_count,
 * 24 policies_not_kept, 28 reserved, 32 clusters[3] (16 bytes each), 80 policies[8] (20 bytes each). */
typedef struct cci_domain_figures {
    uint32_t version;               /* COHPROBE_FIGURES_VERSION */
    int32_t state;                  /* CCI_RUN_..., as get_cci_pressure_figures gives it */
    int32_t cluster_rule;           /* CCI_CLUSTERS_... */
    int32_t idle;                   /* CCI_IDLE_... */
    uint32_t idle_states_forbidden; /* idle-state nodes that read 1 after the switch (0 unless switched) */
    uint32_t policy_count;          /* policies[0] to policies[policy_count - 1] hold figures */
    uint32_t policies_not_kept;     /* policies found beyond the slots, whose figures are not kept */
    uint32_t reserved;
    cci_domain_cluster_figures clusters[COHPROBE_CLUSTER_SLOTS]; /* by cluster index */
    cci_domain_policy_figures policies[COHPROBE_DOMAIN_POLICY_SLOTS];
} cci_domain_figures;

/* 0 and *figures filled with what the last multi-pair run of this process stressed, also while it
 * runs (the policies once its sweep or storm has found them, their windows so far); -1 for a null
 * pointer (reported) or when this process has not started such a run. */
COHPROBE_API int32_t get_cci_domain_figures(cci_domain_figures *figures);

#ifdef __cplusplus
}
#endif

#endif /* COHPROBE_H */

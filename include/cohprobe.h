/*
 * cohprobe: stress test of the cache-coherent interconnect and caches of multi-cluster Arm CPUs.
 *
 * The whole exported C interface of libcohprobe.so. Functions that can fail return 0 on success and
 * -1 on failure; queries return bool; out-parameters are written only on success unless noted.
 * Every failure is reported on standard output and in the platform log before it is returned.
 * The library's own `main` (the cohprobe command) is exported too but deliberately not declared
 * here, so that a host program's own `main` still compiles.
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

/* ---- Device nodes and clock ---------------------------------------------------------------- */

/* True when path can be canonicalised and exists; false (and a report) otherwise. */
COHPROBE_API bool is_node_existed(const char *path);
/* One write of count bytes; 0 when all were written, -1 otherwise. Never creates the node. */
COHPROBE_API int32_t write_node(const char *path, const void *data, int32_t count);
/* Writes text without its terminator; 0 on success, -1 otherwise. */
COHPROBE_API int32_t write_str_to_node(const char *path, const char *text);
/* One read of at most count bytes; bytes read (0 at end of file) or -1. Does not terminate buf. */
COHPROBE_API int32_t read_node(const char *path, void *buf, int32_t count);
/* Microseconds of wall-clock time since *start, or -1 for a null start. */
COHPROBE_API int64_t get_passed_usec(const struct timeval *start);
/* True once at least seconds have passed since *start; false otherwise and for a null start. */
COHPROBE_API bool is_time_expired(const struct timeval *start, uint32_t seconds);

/* ---- Pair coherency engine ----------------------------------------------------------------- */

/* Runs the pair test on cpux (this process) and cpuy (a sub process) for at least runtime
 * seconds; 0 when every cycle passed, -1 when a cycle or the set-up failed. */
COHPROBE_API int32_t cci_main(int32_t cpux, int32_t cpuy, uint32_t runtime);
/* Fills count entries with 4 bytes each from /dev/urandom; 0 on success (also for count 0),
 * -1 on failure (entries already read keep their bytes). */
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
/* First CCI pair of the multi-pair run; 1 also marks a platform without idle states. */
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
/* Clears the cluster fields of one index (0-2, not checked). */
COHPROBE_API void init_topo_config_cluster(int32_t index);
/* Clears the cluster fields of all indices; the pairs stay. */
COHPROBE_API void init_topo_config_all_cluster(void);

/* Discovers the topology from sysfs once per process; 0 on success (or when already done, or
 * when g_kel_flag is 1), -1 when discovery failed (the next call scans again). */
COHPROBE_API int32_t update_topo_config(void);
/* Records the cluster of one CPU; 0 when recorded now or before, -1 on failure. */
COHPROBE_API int32_t phase_topology(int32_t cpu);
/* Package id of a CPU; -1 on failure. */
COHPROBE_API int32_t get_cluster_id(int32_t cpu, int32_t *cluster_id);
/* First CPU and CPU count of the first range of a CPU's sibling list; -1 on failure. */
COHPROBE_API int32_t get_core_info(int32_t cpu, int32_t *core_start, int32_t *core_num);
/* Prints the cluster part and the valid pairs of the record. */
COHPROBE_API void print_topo_and_cci_info(void);
/* Platform hook: may rewrite a CPU's cluster values before they are recorded. */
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
/* Writes the CPU's frequency window (max, min, max); -1 when its cpufreq directory is missing or a
 * path does not format. Refused values do not fail it. */
COHPROBE_API int32_t unlock_freq_cpu(int cpu, const char *min_freq, const char *max_freq);
/* Locks a cluster index to first_freq, settles, then to second_freq, settles. Each frequency is taken
 * as the unsigned 32-bit number whose bit pattern the int carries (pass a uint32_t value). */
COHPROBE_API void do_dvfs(int cluster_index, int first_freq, int second_freq);
/* Locks every present cluster at its highest frequency; -1 on failure. */
COHPROBE_API int32_t lock_highest_freq(void);
/* Gives every present cluster its full range back; -1 on failure. */
COHPROBE_API int32_t restore_freq(void);
/* Platform hook called around frequency locks; does nothing in this build. */
COHPROBE_API void lock_or_unlock_big_cluster_freq(int cpu, const char *first_freq, const char *second_freq, int lock);

/* Sweeps the selected clusters between lowest and highest frequency for seconds with idle states
 * off, then restores; 0 on success or when cpufreq is unavailable, -1 on error. */
COHPROBE_API int32_t dvfs_process_ap(int cluster, int seconds);
/* Locks the big cluster at its highest frequency once per process; always 0. */
COHPROBE_API int32_t keep_big_cluster_highest_freq(uint32_t freq_table[COHPROBE_CLUSTER_SLOTS][COHPROBE_FREQ_SLOTS],
                                                   int32_t freq_count[COHPROBE_CLUSTER_SLOTS]);

/* The same operations on per-cluster devfreq devices "/sys/class/devfreq/cluster%d_devfreq". */
/* devfreq counts in Hz (2.4 GHz is 2419200000, above INT32_MAX): the current frequency is stored
 * as the bit pattern of an unsigned 32-bit number, as by get_current_cpufreq (read *freq as
 * uint32_t). */
COHPROBE_API int32_t kel_get_current_cpufreq(int device, int32_t *freq);
COHPROBE_API int32_t kel_unlock_freq_cpu(int device, const char *min_freq, const char *max_freq);
/* Each frequency is taken as the unsigned 32-bit number whose bit pattern the int carries. */
COHPROBE_API void kel_do_dvfs(int cluster_index, int first_freq, int second_freq);
COHPROBE_API int32_t kel_lock_highest_freq(void);
COHPROBE_API int32_t kel_restore_freq(void);
COHPROBE_API int32_t kel_dvfs_process_ap(int cluster, int seconds);

/* Brings every core of a cluster index online (1) or offline (0); -1 on failure. */
COHPROBE_API int32_t cpu_cluster_power_ctrl(uint32_t clusterid, uint32_t power_ctrl);

/* ---- Thermal readings ---------------------------------------------------------------------- */

/* Temperature (millidegrees Celsius as the kernel gives it) of a single cluster; -1 on failure. */
COHPROBE_API int32_t get_temp_by_cluster(uint32_t cluster, int32_t *temp);
/* Temperature of the cluster holding coreid; -1 on failure. */
COHPROBE_API int32_t get_temp_by_coreid(uint32_t coreid, int32_t *temp);
/* Highest temperature over all clusters; -1 when no cluster could be read. */
COHPROBE_API int32_t get_highest_temp(int32_t *temp);

/* ---- Multi-pair run ------------------------------------------------------------------------ */

/* Every CCI pair at once with the DVFS sweep beside it for runtime seconds; 0 pass, -1 fail. */
COHPROBE_API int32_t cci_pressure(uint32_t runtime);
/* Every CCI pair at once for 60 seconds without DVFS; 0 pass, -1 fail. */
COHPROBE_API int32_t rt_cohprobe(void);
/* Entry of the devfreq platform; always 0. */
COHPROBE_API int32_t kel_rt_cohprobe(void);
/* Platform hook run before the multi-pair run reads its first pair index. */
COHPROBE_API void set_index_flag(void);

#ifdef __cplusplus
}
#endif

#endif /* COHPROBE_H */

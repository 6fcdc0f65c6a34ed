// Frequency control through cpufreq, the DVFS stress run, the exports of hotplug control
// (hotplug.cpp), and the random half of the pair test's pattern table. The frequency functions run
// the implementation shared with the devfreq backend (freq_backend.cpp, freq_sweep.cpp, dvfs_run.cpp)
// with this unit's table.

#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/dvfs_flag.h"
#include "dvfs/freq_backend.h"
#include "dvfs/freq_sweep.h"
#include "dvfs/hotplug.h"

namespace {

constexpr char log_unit[] = "cpu_dvfs";

// Zero at load; only the library's callers set it, through set_dvfs_flag.
int g_dvfs_flag = 0;
constexpr char kRandomDevice[] = "/dev/urandom";

} // namespace

extern "C" int32_t get_random_pattern(uint32_t *pattern_table, uint32_t count)
{
    if (!is_node_existed(kRandomDevice)) {
        COHPROBE_REPORT("get_random_pattern", "[%s] %s is not existed\n", "get_random_pattern", kRandomDevice);
        return -1;
    }
    if (pattern_table == nullptr) {
        COHPROBE_REPORT("get_random_pattern", "[%s] para(pattern_table) is null\n", "get_random_pattern");
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (read_node(kRandomDevice, &pattern_table[i], sizeof(pattern_table[i])) <= 0) {
            COHPROBE_REPORT("get_random_pattern", "[%s]Failed to read_file:%s\n", "get_random_pattern", kRandomDevice);
            return -1;
        }
    }
    return 0;
}

// ---- the cpufreq backend -------------------------------------------------------------------------

namespace cohprobe {

const dvfs_backend cpufreq_backend = {
    .log_unit = log_unit,
    .node_format =
        {
            .directory = "/sys/devices/system/cpu/cpu%d/cpufreq",
            .max = "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_max_freq",
            .min = "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_min_freq",
            .current = "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_cur_freq",
            .available = "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_available_frequencies",
            .hardware_max = "/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq",
        },
    .tag =
        {
            .get_current = "get_current_cpufreq",
            .unlock = "unlock_freq_cpu",
            .do_dvfs = "do_dvfs",
            .get_available = "get_available_freq",
            .get_all = "get_all_freq",
            .restore_inner = "restore_freq_inner",
            .lock_highest = "lock_highest_freq",
            .traverse = "traverse_freq",
            .process = "dvfs_process_ap",
        },
    .calls_platform_hook = true,
    .hold_restore = hold_restore_rule::skip_mid,
    .switches_cpuidle = true,
    .records_changes = true,
};

int dvfs_flag()
{
    return g_dvfs_flag;
}

} // namespace cohprobe

// ---- the exported cpufreq interface -------------------------------------------------------------

extern "C" const platform_config g_platform_config = {4194304, 200000};

extern "C" int get_dvfs_flag(void)
{
    return g_dvfs_flag;
}

extern "C" void set_dvfs_flag(int flag)
{
    g_dvfs_flag = flag;
}

extern "C" int32_t get_current_cpufreq(int cpu, int32_t *freq)
{
    return cohprobe::get_current_freq(cohprobe::cpufreq_backend, cpu, freq);
}

extern "C" int32_t unlock_freq_cpu(int cpu, const char *min_freq, const char *max_freq)
{
    return cohprobe::set_freq_window(cohprobe::cpufreq_backend, cpu, min_freq, max_freq);
}

extern "C" int32_t do_dvfs(int cluster_index, int first_freq, int second_freq)
{
    return cohprobe::do_dvfs(cohprobe::cpufreq_backend, cluster_index, static_cast<uint32_t>(first_freq),
                             static_cast<uint32_t>(second_freq));
}

extern "C" int32_t lock_highest_freq(void)
{
    return cohprobe::lock_highest_freq(cohprobe::cpufreq_backend);
}

extern "C" int32_t restore_freq(void)
{
    return cohprobe::restore_freq(cohprobe::cpufreq_backend);
}

extern "C" int32_t dvfs_process_ap(int cluster, int seconds)
{
    // A negative run time wraps to a huge count, as the command line's does.
    return cohprobe::dvfs_process(cohprobe::cpufreq_backend, cluster, static_cast<uint32_t>(seconds));
}

extern "C" int32_t cpu_cluster_power_ctrl(uint32_t clusterid, uint32_t power_ctrl)
{
    return cohprobe::cluster_power_ctrl(clusterid, power_ctrl);
}

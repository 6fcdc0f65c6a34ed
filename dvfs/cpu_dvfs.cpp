// Frequency control through cpufreq, the DVFS stress run, the exports of hotplug control
// (hotplug.cpp), and the export of the random half of the pair test's pattern table
// (random_pattern.cpp). The frequency functions run the implementation shared with the devfreq
// backend (freq_backend.cpp, freq_sweep.cpp, dvfs_run.cpp) with this unit's table.

#include "base/random_pattern.h"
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

} // namespace

extern "C" int32_t get_random_pattern(uint32_t *pattern_table, uint32_t count)
{
    return cohprobe::read_random_pattern(pattern_table, count);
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
    .many_devices_per_cluster = true,
};

int dvfs_flag()
{
    return g_dvfs_flag;
}

} // namespace cohprobe

// ---- the exported cpufreq interface -------------------------------------------------------------

namespace {

// Read by no code of the library; kept at its value for the hosts that read it.
constexpr uint32_t kPlatformCfgValue = 4194304;
// Settle time after each frequency lock, in microseconds.
constexpr uint32_t kDvfsDelayUs = 200000;

} // namespace

extern "C" const platform_config g_platform_config = {kPlatformCfgValue, kDvfsDelayUs};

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

// Shares its name with the implementation in cohprobe, which takes the backend first. Unlike
// hold_big_cluster, this call hands over no sweep state. The frequencies are cast without a check,
// so -1 arrives as 4294967295.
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

// With seconds at -1 the sweep is given 4294967295 seconds.
extern "C" int32_t dvfs_process_ap(int cluster, int seconds)
{
    // A negative run time wraps to a huge count, as the command line's does.
    return cohprobe::dvfs_process(cohprobe::cpufreq_backend, cluster, static_cast<uint32_t>(seconds));
}

// Passes both values on unchecked and returns the hotplug unit's result as it is.
extern "C" int32_t cpu_cluster_power_ctrl(uint32_t clusterid, uint32_t power_ctrl)
{
    return cohprobe::cluster_power_ctrl(clusterid, power_ctrl);
}

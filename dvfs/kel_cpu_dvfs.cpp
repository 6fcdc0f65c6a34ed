// Frequency control through per-cluster devfreq devices, for the platform whose clusters are
// clocked that way. It runs the implementation shared with the cpufreq backend (freq_backend.cpp)
// with this table: other nodes, other tags and source unit, no platform hook, no idle-state
// switching, and no restore at all while the DVFS flag holds the big cluster.

#include "cohprobe.h"
#include "dvfs/freq_backend.h"
#include "dvfs/freq_sweep.h"

namespace {

constexpr char log_unit[] = "kel_cpu_dvfs";

} // namespace

namespace cohprobe {

// A cluster's device is named after the cluster's first core ("cluster4_devfreq" for the cluster
// starting at CPU 4), the same number that the cpufreq backend uses as CPU number.
const dvfs_backend devfreq_backend = {
    .log_unit = log_unit,
    .node_format =
        {
            .directory = "/sys/class/devfreq/cluster%d_devfreq",
            .max = "/sys/class/devfreq/cluster%d_devfreq/max_freq",
            .min = "/sys/class/devfreq/cluster%d_devfreq/min_freq",
            .current = "/sys/class/devfreq/cluster%d_devfreq/cur_freq",
            .available = "/sys/class/devfreq/cluster%d_devfreq/available_frequencies",
            .hardware_max = nullptr,
        },
    .tag =
        {
            .get_current = "kel_get_current_cpufreq",
            .unlock = "kel_unlock_freq_cpu",
            .do_dvfs = "kel_do_dvfs",
            .get_available = "kel_get_available_freq",
            .get_all = "kel_get_all_freq",
            .restore_inner = "kel_restore_freq_inner",
            .lock_highest = "kel_lock_highest_freq",
            .traverse = "kel_traverse_freq",
            .process = "kel_dvfs_process_ap",
        },
    .calls_platform_hook = false,
    .hold_restore = hold_restore_rule::skip_all,
    .switches_cpuidle = false,
    .records_changes = false,
    .many_devices_per_cluster = false,
};

} // namespace cohprobe

extern "C" int32_t kel_get_current_cpufreq(int device, int32_t *freq)
{
    return cohprobe::get_current_freq(cohprobe::devfreq_backend, device, freq);
}

extern "C" int32_t kel_unlock_freq_cpu(int device, const char *min_freq, const char *max_freq)
{
    return cohprobe::set_freq_window(cohprobe::devfreq_backend, device, min_freq, max_freq);
}

extern "C" int32_t kel_do_dvfs(int cluster_index, int first_freq, int second_freq)
{
    return cohprobe::do_dvfs(cohprobe::devfreq_backend, cluster_index, static_cast<uint32_t>(first_freq),
                             static_cast<uint32_t>(second_freq));
}

extern "C" int32_t kel_lock_highest_freq(void)
{
    return cohprobe::lock_highest_freq(cohprobe::devfreq_backend);
}

extern "C" int32_t kel_restore_freq(void)
{
    return cohprobe::restore_freq(cohprobe::devfreq_backend);
}

// Selector 2 with the DVFS flag at 4 still holds the big cluster through cpufreq: the hold is the
// platform's, shared by both backends, and happens at most once per process.
extern "C" int32_t kel_dvfs_process_ap(int cluster, int seconds)
{
    // A negative run time wraps to a huge count, as the command line's does.
    return cohprobe::dvfs_process(cohprobe::devfreq_backend, cluster, static_cast<uint32_t>(seconds));
}

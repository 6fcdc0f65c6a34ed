// Frequency control through cpufreq, the DVFS stress run, idle-state and hotplug control, and the
// random half of the pair test's pattern table. The frequency functions run the implementation
// shared with the devfreq backend (freq_backend.cpp) with this unit's table.
#include "dvfs/cpu_dvfs.h"

#include "base/node.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/end_guardian.h"
#include "dvfs/freq_backend.h"
#include "securec.h"

#include <array>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char log_unit[] = "cpu_dvfs";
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

// Zero at load; only the library's callers set it.
int g_dvfs_flag = 0;

const dvfs_backend cpufreq_backend = {
    .log_unit = log_unit,
    .node_format =
        {
            .directory = "/sys/devices/system/cpu/cpu%d/cpufreq",
            .max = "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_max_freq",
            .min = "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_min_freq",
            .current = "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_cur_freq",
            .available = "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_available_frequencies",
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
};

// ---- the cpufreq unit's internal functions ------------------------------------------------------

int32_t get_available_freq(int coreid, uint32_t (&row)[COHPROBE_FREQ_SLOTS])
{
    return get_available_freq(cpufreq_backend, coreid, row);
}

int32_t get_all_freq(freq_table_t &freq_table, freq_count_t &freq_count)
{
    return get_all_freq(cpufreq_backend, freq_table, freq_count);
}

int32_t restore_freq_inner(const freq_table_t &freq_table, const freq_count_t &freq_count)
{
    return restore_freq_inner(cpufreq_backend, freq_table, freq_count);
}

// ---- idle states and hotplug --------------------------------------------------------------------

namespace {

// Idle states 0 to 2 are the ones a core enters while it waits for the pair handshake; deeper
// ones, where a platform has them, are left as they are.
constexpr int kSwitchedIdleStates = 3;
constexpr size_t kIdleFlagTextSize = 2;
constexpr size_t kPowerTextSize = 32;

uint32_t total_core_num()
{
    uint32_t total = 0;
    for (uint32_t num : g_cpu_topo_config.core_num) {
        total += num;
    }
    return total;
}

} // namespace

void note_refused(refused_write &refused, int error, const char *path, const char *text)
{
    if (refused.error != 0 || error == 0) {
        return;
    }
    refused.error = error;
    (void)snprintf_s(refused.path, sizeof(refused.path), sizeof(refused.path) - 1, "%s", path);
    (void)snprintf_s(refused.text, sizeof(refused.text), sizeof(refused.text) - 1, "%s", text);
}

namespace {

enum class idle_pass {
    survey, // before a run: reads which states are forbidden already, writes nothing
    forbid, // the run's start: stops at the first refused write
    allow,  // the run's end: goes on past refused writes
    undo,   // a start that was refused: allows the states that the forbidding pass had forbidden
};

// The states that were forbidden before the run began, by their place in the walk: the device's
// own setting (or a person's), which the run's end, and its guardian's plan, leave as they found
// it. Empty outside a run, so that a host's own switch allows every state.
std::array<bool, kPlanSteps> g_forbidden_before_run = {};

// Where one switch over the idle nodes stands. The nodes that took "1" are known by their place
// in the walk, so that a start that is refused further on allows again just those; a run has at
// most kPlanSteps of them, or it is refused before it writes.
struct idle_walk {
    idle_pass pass;
    const char *flag_text;
    write_plan *plan;
    size_t visited;
    std::array<bool, kPlanSteps> took;
    bool refused;
    size_t present; // survey: the nodes that are there, and of those the forbidden ones
    size_t forbidden;
};

// A node that is not there (big cores often have fewer states) or cannot be read is taken as
// allowed: the run's end then writes it as it always did.
void note_forbidden_before_run(idle_walk &walk, const char *path, size_t node)
{
    if (access(path, F_OK) != 0) {
        return;
    }
    ++walk.present;
    char text[kIdleFlagTextSize + 1] = {};
    if (read_node(path, text, static_cast<int32_t>(sizeof(text) - 1)) > 0 && text[0] == '1') {
        ++walk.forbidden;
        if (node < g_forbidden_before_run.size()) {
            g_forbidden_before_run[node] = true;
        }
    }
}

int32_t switch_cpuidle_by_coreid(uint32_t coreid, idle_walk &walk)
{
    path_buffer path = {};
    for (int state = 0; state < kSwitchedIdleStates && !(walk.refused && walk.pass == idle_pass::forbid); ++state) {
        int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1,
                             "/sys/devices/system/cpu/cpu%d/cpuidle/state%d/disable", static_cast<int>(coreid), state);
        if (ret < 0) {
            if (walk.plan == nullptr) {
                COHPROBE_REPORT("switch_cpuidle_by_coreid", "snprintf err = %d\n", ret);
            }
            return -1;
        }
        size_t node = walk.visited++;
        bool known = node < walk.took.size();
        if (walk.pass == idle_pass::survey) {
            note_forbidden_before_run(walk, path, node);
            continue;
        }
        if (walk.pass == idle_pass::undo && !(known && walk.took[node])) {
            continue;
        }
        if (walk.pass == idle_pass::allow && known && g_forbidden_before_run[node]) {
            continue;
        }
        int error = plan_or_write(walk.plan, path, walk.flag_text);
        if (error == 0) {
            if (known) {
                walk.took[node] = walk.pass == idle_pass::forbid && !g_forbidden_before_run[node];
            }
            continue;
        }
        // A core without this state is reported by write_node and otherwise left as it is.
        if (is_missing_node(error)) {
            continue;
        }
        walk.refused = true;
        if (walk.pass == idle_pass::forbid) {
            COHPROBE_REPORT("switch_cpuidle", COHPROBE_START_REFUSED, walk.flag_text, path, error);
        } else {
            COHPROBE_REPORT("switch_cpuidle", COHPROBE_RESTORE_REFUSED, walk.flag_text, path, error);
        }
    }
    return 0;
}

int32_t walk_idle_nodes(idle_walk &walk)
{
    walk.visited = 0;
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        if (g_cpu_topo_config.has_cluster[i] == 0 || g_cpu_topo_config.core_num[i] == 0) {
            continue;
        }
        uint32_t first = g_cpu_topo_config.coreid_start[i];
        for (uint32_t coreid = first; coreid < first + g_cpu_topo_config.core_num[i]; ++coreid) {
            if (switch_cpuidle_by_coreid(coreid, walk) != 0) {
                return -1;
            }
            if (walk.refused && walk.pass == idle_pass::forbid) {
                return 0;
            }
        }
    }
    return 0;
}

} // namespace

int32_t switch_cpuidle(int32_t disable, write_plan *plan)
{
    // A plan is made silently: the run's end reports for itself when it comes.
    if (g_index == 1) {
        if (plan == nullptr) {
            COHPROBE_REPORT("switch_cpuidle", "kel do not hava cpuidle\n");
        }
        return 0;
    }
    char flag_text[kIdleFlagTextSize] = {};
    int ret = snprintf_s(flag_text, sizeof(flag_text), sizeof(flag_text) - 1, "%d", disable);
    if (ret < 0) {
        if (plan == nullptr) {
            COHPROBE_REPORT("switch_cpuidle", "snprintf err = %d\n", ret);
        }
        return -1;
    }
    idle_walk walk = {};
    walk.pass = disable == 1 ? idle_pass::forbid : idle_pass::allow;
    walk.flag_text = flag_text;
    walk.plan = plan;
    if (walk_idle_nodes(walk) != 0) {
        return -1;
    }
    if (walk.refused && walk.pass == idle_pass::forbid) {
        walk.pass = idle_pass::undo;
        walk.flag_text = "0";
        walk.refused = false;
        (void)walk_idle_nodes(walk);
        return -1;
    }
    return walk.refused ? -1 : 0;
}

void note_idle_states_before_run()
{
    forget_idle_states_before_run();
    if (g_index == 1) {
        return;
    }
    idle_walk walk = {};
    walk.pass = idle_pass::survey;
    (void)walk_idle_nodes(walk);
    // Every state of every core forbidden is what a run leaves when it is killed with its whole
    // control group: the next run's end allows them all, so that `cohprobe 1 0 0 0` stays the
    // remedy for it.
    if (walk.present != 0 && walk.forbidden == walk.present) {
        forget_idle_states_before_run();
    }
}

void forget_idle_states_before_run()
{
    g_forbidden_before_run.fill(false);
}

int32_t cpu_core_power_ctrl(uint32_t coreid, uint32_t power_ctrl)
{
    path_buffer path = {};
    char value[kPowerTextSize] = {};
    if (coreid >= total_core_num()) {
        COHPROBE_REPORT("cpu_core_power_ctrl", "para is invalid:coreid:%u power_ctrl:%u\n", coreid, power_ctrl);
        return -1;
    }
    int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1, "/sys/devices/system/cpu/cpu%d/online",
                         static_cast<int>(coreid));
    if (ret < 0) {
        COHPROBE_REPORT("cpu_core_power_ctrl", "snprintf err = %d\n", ret);
        return -1;
    }
    ret = snprintf_s(value, sizeof(value), sizeof(value) - 1, "%u", power_ctrl);
    if (ret < 0) {
        COHPROBE_REPORT("cpu_core_power_ctrl", "snprintf err = %d\n", ret);
        return -1;
    }
    int error = write_node_error(path, value, static_cast<int32_t>(strlen(value)));
    if (error != 0) {
        // A missing node has its line from write_node already.
        if (!is_missing_node(error)) {
            COHPROBE_REPORT("cpu_core_power_ctrl", COHPROBE_WRITE_REFUSED, value, path, error);
        }
        COHPROBE_REPORT("cpu_core_power_ctrl", "write node fail\n");
        return -1;
    }
    return 0;
}

} // namespace cohprobe

// ---- the exported cpufreq interface -------------------------------------------------------------

extern "C" const platform_config g_platform_config = {4194304, 200000};

extern "C" int get_dvfs_flag(void)
{
    return cohprobe::g_dvfs_flag;
}

extern "C" void set_dvfs_flag(int flag)
{
    cohprobe::g_dvfs_flag = flag;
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
    // The word appears only in the failure report.
    const char *direction = power_ctrl == 1 ? "up" : "down";
    if (clusterid >= COHPROBE_CLUSTER_SLOTS || power_ctrl > 1) {
        COHPROBE_REPORT("cpu_cluster_power_ctrl", "para is invalid:clusterid:%u power_ctrl:%u\n", clusterid,
                        power_ctrl);
        return -1;
    }
    if (g_cpu_topo_config.has_cluster[clusterid] == 0) {
        COHPROBE_REPORT("cpu_cluster_power_ctrl", "cluster%u is not exist\n", clusterid);
        return -1;
    }
    uint32_t first = g_cpu_topo_config.coreid_start[clusterid];
    uint32_t end = first + g_cpu_topo_config.core_num[clusterid];
    // Cores switched before a failure stay switched: a host that takes a cluster down knows best
    // how to bring it back.
    for (uint32_t coreid = first; coreid < end; ++coreid) {
        if (cohprobe::cpu_core_power_ctrl(coreid, power_ctrl) != 0) {
            COHPROBE_REPORT("cpu_cluster_power_ctrl", "core%d power %s fail\n", static_cast<int>(coreid), direction);
            return -1;
        }
    }
    return 0;
}

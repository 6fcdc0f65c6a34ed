// The switch of the shallow idle states: a walk over the idle-state nodes of every core of every
// present cluster, which forbids, allows, undoes a refused start or surveys what a run found.
#include "dvfs/idle_switch.h"

#include "base/node.h"
#include "base/published_record.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "dvfs/end_plan.h"
#include "dvfs/freq_table.h"
#include "dvfs/refused_write.h"
#include "securec.h"

#include <array>
#include <unistd.h>

namespace {

constexpr char log_unit[] = "cpu_dvfs";

// Idle states 0 to 2 are the ones a core enters while it waits for the pair handshake; deeper
// ones, where a platform has them, are left as they are.
constexpr int kSwitchedIdleStates = 3;
constexpr size_t kIdleFlagTextSize = 2;

static_assert(CCI_IDLE_NOT_SWITCHED == 0, "the zeros at load are no switch");
cohprobe::published<int32_t> g_idle_figure = {};
cohprobe::published<uint32_t> g_idle_forbidden = {};

} // namespace

namespace cohprobe {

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

// The nodes that took "1" in the last forbidding pass to the device, those forbidden already
// included.
uint32_t g_forbidden_last = 0;

// Where one switch over the idle nodes stands. The nodes that took "1" are known by their place
// in the walk, so that a start that is refused further on allows again just those; a run has at
// most kPlanSteps of them, or it is refused before it writes.
struct idle_walk {
    idle_pass pass;
    const char *flag_text;
    node_writer writer = node_writer::device();
    size_t visited;
    std::array<bool, kPlanSteps> took;
    bool refused;
};

// A node that is not there (big cores often have fewer states) or cannot be read is taken as
// allowed: the run's end then writes it as it always did. The look before the read keeps a
// missing state out of the reports, as the writes of the run pass over it.
void note_forbidden_before_run(const char *path, size_t node)
{
    if (access(path, F_OK) != 0) {
        return;
    }
    char text[kIdleFlagTextSize + 1] = {};
    int32_t got = -1;
    (void)read_node_error(path, text, static_cast<int32_t>(sizeof(text) - 1), got);
    if (got > 0 && text[0] == '1') {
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
            if (walk.writer.reports()) {
                COHPROBE_REPORT("switch_cpuidle_by_coreid", "snprintf err = %d\n", ret);
            }
            return -1;
        }
        size_t node = walk.visited++;
        bool known = node < walk.took.size();
        if (walk.pass == idle_pass::survey) {
            note_forbidden_before_run(path, node);
            continue;
        }
        if (walk.pass == idle_pass::undo && !(known && walk.took[node])) {
            continue;
        }
        if (walk.pass == idle_pass::allow && known && g_forbidden_before_run[node]) {
            continue;
        }
        int error = walk.writer.write(path, walk.flag_text);
        if (error == 0) {
            if (walk.pass == idle_pass::forbid && walk.writer.writes_to_device()) {
                ++g_forbidden_last;
            }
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

int32_t switch_cpuidle(int32_t disable, node_writer writer)
{
    if (disable == 1 && writer.writes_to_device()) {
        g_forbidden_last = 0;
    }
    if (g_index == 1) {
        if (writer.reports()) {
            COHPROBE_REPORT("switch_cpuidle", "kel do not hava cpuidle\n");
        }
        return 0;
    }
    char flag_text[kIdleFlagTextSize] = {};
    int ret = snprintf_s(flag_text, sizeof(flag_text), sizeof(flag_text) - 1, "%d", disable);
    if (ret < 0) {
        if (writer.reports()) {
            COHPROBE_REPORT("switch_cpuidle", "snprintf err = %d\n", ret);
        }
        return -1;
    }
    idle_walk walk = {};
    walk.pass = disable == 1 ? idle_pass::forbid : idle_pass::allow;
    walk.flag_text = flag_text;
    walk.writer = writer;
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
}

void forget_idle_states_before_run()
{
    g_forbidden_before_run.fill(false);
}

uint32_t idle_states_forbidden_last()
{
    return g_forbidden_last;
}

void idle_figures_reset()
{
    g_idle_forbidden.publish(0);
    g_idle_figure.publish(CCI_IDLE_NOT_SWITCHED);
}

void idle_figures_no_cpufreq()
{
    g_idle_figure.publish(CCI_IDLE_NO_CPUFREQ);
}

int32_t forbid_idle_states_for_run()
{
    int32_t result = switch_cpuidle(1);
    // A refused forbidding pass has allowed again what it forbade: nothing stays switched.
    int32_t state = result != 0             ? CCI_IDLE_REFUSED
                    : g_index == 1          ? CCI_IDLE_SKIPPED
                    : g_forbidden_last == 0 ? CCI_IDLE_NO_STATES
                                            : CCI_IDLE_SWITCHED;
    g_idle_forbidden.publish(state == CCI_IDLE_SWITCHED ? g_forbidden_last : 0);
    g_idle_figure.publish(state);
    return result;
}

idle_switch_figures idle_figures_read()
{
    return {g_idle_figure.read(), g_idle_forbidden.read()};
}

} // namespace cohprobe

// The switch of the shallow idle states of every core, which a DVFS run forbids for its passes and
// its end allows again.
#ifndef COHPROBE_DVFS_IDLE_SWITCH_H
#define COHPROBE_DVFS_IDLE_SWITCH_H

#include "dvfs/end_plan.h"

#include <stdint.h>

namespace cohprobe {

// 1 forbids idle states 0 to 2 of every core of every present cluster, 0 allows them; 0 when the
// pass ran (or was skipped because g_index is 1), -1 when the flag or a path does not format.
// A node that is not there is reported by write_node and passed over: big cores often have fewer
// states. A write the kernel refuses fails the switch: forbidding says so and stops at it, then
// allows again the states it had forbidden, since the run ends there; allowing goes on past it,
// reporting each one as a write of the run's end left undone.
// Into a plan, the writes go there, silently, instead of to the device.
int32_t switch_cpuidle(int32_t disable, node_writer writer = node_writer::device());
// A run notes, before its first write and before its end is planned, which of those states are
// forbidden already: its end leaves them forbidden and allows only what it forbade itself, so that
// the end's writes (and the record of them) are the nodes the run changes, with the values it
// found. Forgotten at the run's end; switch_cpuidle outside a run allows every state.
void note_idle_states_before_run();
void forget_idle_states_before_run();
// How many idle-state nodes the last forbidding switch of this process to the device made read 1:
// 0 on a device without them (or where the switch is skipped), so that a run can say that its
// idle states stayed on.
uint32_t idle_states_forbidden_last();

// What the idle states came to in this process's last run that sweeps or storms (CCI_IDLE_...),
// with the nodes that read 1 after its switch; published, so that another thread of the host may
// read it while the run goes.
struct idle_switch_figures {
    int32_t state;
    uint32_t forbidden;
};
// At a run's start: nothing switched yet.
void idle_figures_reset();
// The run has no frequency to sweep, so it switches nothing.
void idle_figures_no_cpufreq();
// A run's forbidding switch: switch_cpuidle(1), its outcome noted for the figures.
int32_t forbid_idle_states_for_run();
idle_switch_figures idle_figures_read();

} // namespace cohprobe

#endif

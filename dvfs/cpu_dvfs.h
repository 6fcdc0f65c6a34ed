// Internal interface of the frequency-control unit: the frequency table, the internal functions of
// the two frequency backends (per-CPU cpufreq and per-cluster devfreq) and the idle-state switch.
#ifndef COHPROBE_DVFS_CPU_DVFS_H
#define COHPROBE_DVFS_CPU_DVFS_H

#include "cohprobe.h"

#include <stddef.h>
#include <stdint.h>

namespace cohprobe {

struct write_plan;

// Row i: the available frequencies of cluster index i as the kernel lists them.
using freq_table_t = uint32_t[COHPROBE_CLUSTER_SLOTS][COHPROBE_FREQ_SLOTS];
// Entry i: frequencies stored in row i (1 to 20), 0 for an absent cluster, -1 after a failed read.
using freq_count_t = int32_t[COHPROBE_CLUSTER_SLOTS];

// Paths of the frequency, idle-state and hotplug nodes hold at most 4095 characters.
constexpr size_t kPathSize = 4096;
using path_buffer = char[kPathSize];

// A write that the kernel refused (or whose node was not there), enough to name it in a line.
constexpr size_t kRefusedPathSize = 128;
constexpr size_t kRefusedTextSize = 32;
struct refused_write {
    int error; // errno of the write; 0 while none is held
    char path[kRefusedPathSize];
    char text[kRefusedTextSize];
};

// Keeps path, text and error in refused unless it holds one already: the first one is what a
// line names.
void note_refused(refused_write &refused, int error, const char *path, const char *text);

// The words of the lines about refused writes (value, node, errno): one of a host's call, one the
// run's end leaves
// undone, and one at the start of a run, which ends the run there.
#define COHPROBE_WRITE_REFUSED "write of %s to %s refused, errno %d\n"
#define COHPROBE_RESTORE_REFUSED "write of %s to %s refused, errno %d; once the cluster is back, run cohprobe 1 0 0 0\n"
#define COHPROBE_START_REFUSED "write of %s to %s refused, errno %d; the run ends here, what it changed is put back\n"

// ---- the cpufreq unit's internal functions ------------------------------------------------------

int32_t get_available_freq(int coreid, uint32_t (&row)[COHPROBE_FREQ_SLOTS]);
int32_t get_all_freq(freq_table_t &freq_table, freq_count_t &freq_count);
int32_t restore_freq_inner(const freq_table_t &freq_table, const freq_count_t &freq_count);
// 1 forbids idle states 0 to 2 of every core of every present cluster, 0 allows them; 0 when the
// pass ran (or was skipped because g_index is 1), -1 when the flag or a path does not format.
// A node that is not there is reported by write_node and passed over: big cores often have fewer
// states. A write the kernel refuses fails the switch: forbidding says so and stops at it, then
// allows again the states it had forbidden, since the run ends there; allowing goes on past it,
// reporting each one as a write of the run's end left undone.
// With a plan, the writes go into it, silently, instead of to the device.
int32_t switch_cpuidle(int32_t disable, write_plan *plan = nullptr);
// A run notes, before its first write and before its end is planned, which of those states are
// forbidden already: its end leaves them forbidden and allows only what it forbade itself. When
// every one of them is forbidden (a killed run's leftover), none is kept. Forgotten at the run's
// end; switch_cpuidle outside a run allows every state.
void note_idle_states_before_run();
void forget_idle_states_before_run();
// The online write of one core; -1 after its own report.
int32_t cpu_core_power_ctrl(uint32_t coreid, uint32_t power_ctrl);

// ---- the devfreq unit's internal functions ------------------------------------------------------

int32_t kel_get_available_freq(int device, uint32_t (&row)[COHPROBE_FREQ_SLOTS]);
int32_t kel_get_all_freq(freq_table_t &freq_table, freq_count_t &freq_count);
int32_t kel_restore_freq_inner(const freq_table_t &freq_table, const freq_count_t &freq_count);

} // namespace cohprobe

#endif

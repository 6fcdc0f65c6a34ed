/*
 * Keeps the running figures of a sweep in one file-wide record and copies them out on request. A
 * reset comes first, then the state, passes and refusals are noted as they happen, and the restore
 * and overall results at the end.
 */
#include "dvfs/sweep_figures.h"

namespace {

struct sweep_tally {
    volatile int32_t state;
    volatile int32_t result;
    volatile uint32_t passes;
    volatile uint32_t refused_writes[COHPROBE_CLUSTER_SLOTS];
    volatile int32_t restore;
};

sweep_tally g_tally = {};

} // namespace

namespace cohprobe {

void sweep_figures_reset()
{
    g_tally.state = CCI_SWEEP_NOT_RUN;
    g_tally.result = 0;
    g_tally.passes = 0;
    for (volatile uint32_t &refused : g_tally.refused_writes) {
        refused = 0;
    }
    g_tally.restore = CCI_RESTORE_NOT_NEEDED;
}

void sweep_figures_no_cpufreq()
{
    g_tally.state = CCI_SWEEP_NO_CPUFREQ;
}

// Has to come before sweep_figures_restored, whose result it would otherwise overwrite with
// incomplete.
void sweep_figures_writing()
{
    g_tally.state = CCI_SWEEP_RAN;
    // Until the end has been made, what was written is not yet put back.
    g_tally.restore = CCI_RESTORE_INCOMPLETE;
}

void sweep_figures_pass()
{
    g_tally.passes = g_tally.passes + 1;
}

void sweep_figures_refused(int cluster_index, uint32_t count)
{
    // A count for an index outside the cluster slots is dropped.
    if (cluster_index >= 0 && cluster_index < COHPROBE_CLUSTER_SLOTS) {
        g_tally.refused_writes[cluster_index] = g_tally.refused_writes[cluster_index] + count;
    }
}

void sweep_figures_restored(int32_t end_result)
{
    // Any nonzero end result, whatever its value, counts as an incomplete restore.
    g_tally.restore = end_result == 0 ? CCI_RESTORE_COMPLETE : CCI_RESTORE_INCOMPLETE;
}

void sweep_figures_result(int32_t result)
{
    g_tally.result = result;
}

void sweep_figures_read(cci_sweep_figures &figures)
{
    figures.state = g_tally.state;
    figures.result = g_tally.result;
    figures.passes = g_tally.passes;
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        figures.refused_writes[i] = g_tally.refused_writes[i];
    }
    figures.restore = g_tally.restore;
    figures.reserved = 0;
}

} // namespace cohprobe

#include "dvfs/sweep_figures.h"

#include "base/published_record.h"

namespace {

using cohprobe::published;

struct sweep_tally {
    published<int32_t> state;
    published<int32_t> result;
    published<uint32_t> passes;
    published<uint32_t> refused_writes[COHPROBE_CLUSTER_SLOTS];
    published<int32_t> restore;
    published<int32_t> current_cluster;
};

sweep_tally g_tally = {};

} // namespace

namespace cohprobe {

void sweep_figures_reset()
{
    g_tally.state.publish(CCI_SWEEP_NOT_RUN);
    g_tally.result.publish(0);
    g_tally.passes.publish(0);
    for (published<uint32_t> &refused : g_tally.refused_writes) {
        refused.publish(0);
    }
    g_tally.restore.publish(CCI_RESTORE_NOT_NEEDED);
    g_tally.current_cluster.publish(0);
}

void sweep_figures_no_cpufreq()
{
    g_tally.state.publish(CCI_SWEEP_NO_CPUFREQ);
}

void sweep_figures_writing()
{
    g_tally.state.publish(CCI_SWEEP_RAN);
    // Until the end has been made, what was written is not yet put back.
    g_tally.restore.publish(CCI_RESTORE_INCOMPLETE);
}

void sweep_figures_pass()
{
    g_tally.passes.publish(g_tally.passes.read() + 1);
}

void sweep_figures_cluster(int cluster_index)
{
    bool valid = cluster_index >= 0 && cluster_index < COHPROBE_CLUSTER_SLOTS;
    g_tally.current_cluster.publish(valid ? cluster_index + 1 : 0);
}

void sweep_figures_refused(int cluster_index, uint32_t count)
{
    if (cluster_index >= 0 && cluster_index < COHPROBE_CLUSTER_SLOTS) {
        g_tally.refused_writes[cluster_index].publish(g_tally.refused_writes[cluster_index].read() + count);
    }
}

void sweep_figures_restored(int32_t end_result)
{
    g_tally.restore.publish(end_result == 0 ? CCI_RESTORE_COMPLETE : CCI_RESTORE_INCOMPLETE);
}

void sweep_figures_result(int32_t result)
{
    g_tally.result.publish(result);
}

void sweep_figures_read(cci_sweep_figures &figures)
{
    figures.state = g_tally.state.read();
    figures.result = g_tally.result.read();
    figures.passes = g_tally.passes.read();
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        figures.refused_writes[i] = g_tally.refused_writes[i].read();
    }
    figures.restore = g_tally.restore.read();
    figures.current_cluster = g_tally.current_cluster.read();
}

} // namespace cohprobe

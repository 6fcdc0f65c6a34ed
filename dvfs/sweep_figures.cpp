#include "dvfs/sweep_figures.h"

#include "base/published_record.h"

namespace {

using cohprobe::published;

// A policy's slot: its cluster and place there, set before the slot is counted in, then its windows.
struct policy_tally {
    published<int32_t> cluster;
    published<int32_t> device;
    published<int32_t> policy;
    published<int32_t> swept;
    published<uint32_t> windows;
    published<uint32_t> refused_writes;
};

struct sweep_tally {
    published<int32_t> state;
    published<int32_t> result;
    published<uint32_t> passes;
    published<uint32_t> refused_writes[COHPROBE_CLUSTER_SLOTS];
    published<int32_t> restore;
    published<int32_t> current_cluster;
    // Slots 0 to policy_count - 1 are filled; a reader takes no slot beyond.
    published<uint32_t> policy_count;
    published<uint32_t> policies_not_kept;
    policy_tally policies[COHPROBE_DOMAIN_POLICY_SLOTS];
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
    g_tally.policy_count.publish(0);
    g_tally.policies_not_kept.publish(0);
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

void sweep_figures_policy(int cluster_index, int32_t device, int32_t policy)
{
    uint32_t count = g_tally.policy_count.read();
    if (count >= COHPROBE_DOMAIN_POLICY_SLOTS) {
        g_tally.policies_not_kept.publish(g_tally.policies_not_kept.read() + 1);
        return;
    }
    policy_tally &slot = g_tally.policies[count];
    slot.cluster.publish(cluster_index);
    slot.device.publish(device);
    slot.policy.publish(policy);
    slot.swept.publish(0);
    slot.windows.publish(0);
    slot.refused_writes.publish(0);
    g_tally.policy_count.publish(count + 1);
}

void sweep_figures_lock(int cluster_index, int32_t device, uint32_t refused, bool taken, bool held)
{
    uint32_t count = g_tally.policy_count.read();
    for (uint32_t i = 0; i < count; ++i) {
        policy_tally &slot = g_tally.policies[i];
        if (slot.cluster.read() != cluster_index || slot.device.read() != device) {
            continue;
        }
        if (held) {
            slot.windows.publish(slot.windows.read() + 1);
        }
        slot.refused_writes.publish(slot.refused_writes.read() + refused);
        if (taken && held) {
            slot.swept.publish(1);
        }
        return;
    }
}

void sweep_figures_read_policies(cci_domain_figures &figures)
{
    uint32_t count = g_tally.policy_count.read();
    figures.policy_count = count;
    figures.policies_not_kept = g_tally.policies_not_kept.read();
    for (uint32_t i = 0; i < count; ++i) {
        const policy_tally &slot = g_tally.policies[i];
        cci_domain_policy_figures &policy = figures.policies[i];
        policy.policy = slot.policy.read();
        policy.cluster = static_cast<uint32_t>(slot.cluster.read());
        policy.swept = slot.swept.read();
        policy.windows = slot.windows.read();
        policy.refused_writes = slot.refused_writes.read();
    }
}

} // namespace cohprobe

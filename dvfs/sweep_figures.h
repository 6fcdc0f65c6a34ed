// The figures of this process's last DVFS run: its passes, whether it swept at all and whether its
// end put everything back, the limit writes of its locks that the kernel refused, per cluster, and
// each cpufreq policy it found with the windows of its locks.
// The run writes them as it goes;
// a multi-pair run copies them into its own figures, and another thread of the host may read them
// meanwhile (each field is published on its own, base/published_record.h).
#ifndef COHPROBE_DVFS_SWEEP_FIGURES_H
#define COHPROBE_DVFS_SWEEP_FIGURES_H

#include "cohprobe.h"

#include <stdint.h>

namespace cohprobe {

// At the start of every DVFS run: nothing run yet.
void sweep_figures_reset();
// No frequency list could be read: the run only waits.
void sweep_figures_no_cpufreq();
// The run is about to write the device: from here on its end has something to put back.
void sweep_figures_writing();
void sweep_figures_pass();
// The cluster index whose locks the sweep makes from now on; -1 once it makes none.
void sweep_figures_cluster(int cluster_index);
// Writes of one lock of the cluster that the kernel refused.
void sweep_figures_refused(int cluster_index, uint32_t count);
// The end's result: 0 when every write of the restore was made.
void sweep_figures_restored(int32_t end_result);
// The run's own result, once it returns.
void sweep_figures_result(int32_t result);

void sweep_figures_read(cci_sweep_figures &figures);

// Device d of the cluster (its place in the cluster's devices) is the cpufreq policy numbered
// policy; said once per device at the sweep's start, cluster by cluster. Those beyond the slots are
// counted as not kept.
void sweep_figures_policy(int cluster_index, int32_t device, int32_t policy);
// One lock of device d of the cluster: refused of its writes were refused, taken whether any was
// taken, held whether its hold ran (a refused first lock ends the run without one). A window is a
// lock whose hold ran; the policy is swept once a window had a write taken.
void sweep_figures_lock(int cluster_index, int32_t device, uint32_t refused, bool taken, bool held);
// The policies found so far, with their windows, into the record's policy slots, cluster by cluster.
void sweep_figures_read_policies(cci_domain_figures &figures);

} // namespace cohprobe

#endif

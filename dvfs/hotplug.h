// Cores and clusters taken offline and brought back through the kernel's hotplug nodes.
#ifndef COHPROBE_DVFS_HOTPLUG_H
#define COHPROBE_DVFS_HOTPLUG_H

#include <stdint.h>

namespace cohprobe {

// The online write of one core; -1 after its own report.
int32_t cpu_core_power_ctrl(uint32_t coreid, uint32_t power_ctrl);
// The online write of every core of a present cluster (power_ctrl 1 up, 0 down), stopping at the
// first that fails; -1 after a report.
int32_t cluster_power_ctrl(uint32_t clusterid, uint32_t power_ctrl);

} // namespace cohprobe

#endif

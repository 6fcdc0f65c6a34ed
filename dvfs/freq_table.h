// The frequency table of a device as the frequency backends read it, and the bound of the node
// paths they, the idle switch and hotplug format.
#ifndef COHPROBE_DVFS_FREQ_TABLE_H
#define COHPROBE_DVFS_FREQ_TABLE_H

#include "base/path_size.h"
#include "cohprobe.h"

#include <stddef.h>
#include <stdint.h>

namespace cohprobe {

// Row i: the available frequencies of cluster index i as the kernel lists them.
using freq_table_t = uint32_t[COHPROBE_CLUSTER_SLOTS][COHPROBE_FREQ_SLOTS];
// Entry i: frequencies stored in row i (1 to 20), 0 for an absent cluster, -1 after a failed read.
using freq_count_t = int32_t[COHPROBE_CLUSTER_SLOTS];
// Entry i: the real highest of cluster index i, the last entry of its whole list, which a row of
// 20 entries does not hold when the list is longer.
using freq_highest_t = uint32_t[COHPROBE_CLUSTER_SLOTS];

// Paths of the frequency, idle-state and hotplug nodes are opened: the bound of every opened path.
using path_buffer = char[kNodePathSize];

} // namespace cohprobe

#endif

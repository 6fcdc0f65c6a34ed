// Internal interface of the devfreq unit: the frequency functions of the per-cluster backend.
#ifndef COHPROBE_DVFS_KEL_CPU_DVFS_H
#define COHPROBE_DVFS_KEL_CPU_DVFS_H

#include "cohprobe.h"
#include "dvfs/freq_table.h"

#include <stdint.h>

namespace cohprobe {

int32_t kel_get_available_freq(int device, uint32_t (&row)[COHPROBE_FREQ_SLOTS]);
int32_t kel_get_all_freq(freq_table_t &freq_table, freq_count_t &freq_count);
int32_t kel_restore_freq_inner(const freq_table_t &freq_table, const freq_count_t &freq_count);

} // namespace cohprobe

#endif

// Internal steps of the topology code that other sources and the tests reach; hidden from hosts.
#ifndef COHPROBE_PLATFORM_PLATFORM_H
#define COHPROBE_PLATFORM_PLATFORM_H

#include "cohprobe.h"

#include <stdint.h>

namespace cohprobe {

// Cluster index (0-2) of the first present cluster whose CPU range holds coreid; -1 and a report
// when none does. index must not be null.
int32_t get_index_by_coreid(uint32_t coreid, uint32_t *index);

// Moves a lone mid cluster to the big slot and derives the CCI pairs from the clusters present.
// With no cluster at all the pair part is left as it was.
void update_cci_pair();

} // namespace cohprobe

#endif

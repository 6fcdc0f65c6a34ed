// The platform-specific pieces that the library's own code calls; the hooks that a host's platform
// fills in stay exported and are called as such.
#ifndef COHPROBE_PLATFORM_PLATFORM_MORVANE_H
#define COHPROBE_PLATFORM_PLATFORM_MORVANE_H

#include <stddef.h>
#include <stdint.h>

namespace cohprobe {

// Thermal type name ("cluster<N>") of a present single-cluster selector, N its position among the
// present clusters; cluster_index gets N. -1 for another selector (with the lookup's report) or a
// name that does not fit type_name (reported, cluster_index already written).
int32_t get_cluster_type_name(uint32_t cluster, uint32_t &cluster_index, char *type_name, size_t len);

} // namespace cohprobe

#endif

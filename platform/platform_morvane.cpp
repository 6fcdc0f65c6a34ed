// The platform-specific pieces: thermal type names of the clusters, the hold of the big cluster,
// and the hooks that a platform with different needs fills in. On this platform the hooks have
// nothing to do.
#include "cohprobe.h"
#include "cohprobe_log.h"

namespace {

[[maybe_unused]] constexpr char log_unit[] = "platform_morvane";

} // namespace

extern "C" void adjust_cluster_topo(int32_t *cluster_id, int32_t *core_start, int32_t *core_num, int32_t cpu)
{
    (void)cluster_id;
    (void)core_start;
    (void)core_num;
    (void)cpu;
}

extern "C" int32_t kel_update_topo_config(void)
{
    return 0;
}

extern "C" void lock_or_unlock_big_cluster_freq(int cpu, const char *first_freq, const char *second_freq, int lock)
{
    (void)cpu;
    (void)first_freq;
    (void)second_freq;
    (void)lock;
}

extern "C" void set_index_flag(void)
{
}

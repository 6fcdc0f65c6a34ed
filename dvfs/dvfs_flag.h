// The DVFS flag that a host sets with set_dvfs_flag: read by the sweep and the restore, written
// only through the export (cpu_dvfs.cpp), where it lives.
#ifndef COHPROBE_DVFS_DVFS_FLAG_H
#define COHPROBE_DVFS_DVFS_FLAG_H

namespace cohprobe {

// The DVFS flag value that holds the big cluster at its highest frequency.
constexpr int kDvfsFlagHoldBig = 4;

// The flag as the host last set it; zero at load.
int dvfs_flag();

inline bool dvfs_flag_holds_big()
{
    return dvfs_flag() == kDvfsFlagHoldBig;
}

} // namespace cohprobe

#endif

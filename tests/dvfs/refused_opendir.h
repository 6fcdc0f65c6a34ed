// A frequency directory that cannot be opened while the nodes in it stay readable: what a host
// meets when a cluster's cpufreq policy or devfreq device goes away between the read of its list
// and the write of its limits. The programs that link refused_opendir.cpp define opendir
// themselves, so that the statically linked library's directory check can be refused by path.
#ifndef COHPROBE_TESTS_DVFS_REFUSED_OPENDIR_H
#define COHPROBE_TESTS_DVFS_REFUSED_OPENDIR_H

namespace refused_opendir {

// From now on opendir of exactly this path (as the caller spells it) fails with ENOENT; every
// other directory opens as usual. nullptr refuses nothing again.
void refuse(const char *path);

} // namespace refused_opendir

#endif

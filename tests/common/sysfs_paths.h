// The paths of the nodes the tests watch, as the rig's write journal names them.
#ifndef COHPROBE_TESTS_SYSFS_PATHS_H
#define COHPROBE_TESTS_SYSFS_PATHS_H

#include <string>

namespace cohprobe_test {

// The path with every symbolic link resolved, as the journal records a write; the path itself
// when it does not resolve (a node that does not exist yet, or a test outside the rig).
std::string resolved(const std::string &path);

// The cpufreq node of a CPU, reached through the CPU's link to its policy.
std::string cpufreq_node(int cpu, const char *node);
// The node of a cluster's devfreq device, named after the cluster's first core.
std::string devfreq_node(int device, const char *node);
// The disable node of one idle state of a CPU.
std::string idle_node(int cpu, int state);
// The hotplug node of a CPU.
std::string online_node(int cpu);

} // namespace cohprobe_test

#endif

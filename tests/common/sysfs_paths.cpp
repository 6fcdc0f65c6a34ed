/*
 * Builds sysfs node names from CPU, device and state numbers, then passes each through resolved so
 * that it can equal a journal path.
 */
#include "common/sysfs_paths.h"

#include <climits>
#include <cstdlib>

namespace cohprobe_test {

std::string resolved(const std::string &path)
{
    char target[PATH_MAX] = {};
    // realpath fails if any component is missing, so a name built before its node exists may
    // differ from one built afterwards.
    return realpath(path.c_str(), target) != nullptr ? std::string(target) : path;
}

std::string cpufreq_node(int cpu, const char *node)
{
    return resolved("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/" + node);
}

std::string devfreq_node(int device, const char *node)
{
    return resolved("/sys/class/devfreq/cluster" + std::to_string(device) + "_devfreq/" + node);
}

std::string idle_node(int cpu, int state)
{
    return resolved("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpuidle/state" + std::to_string(state) +
                    "/disable");
}

std::string online_node(int cpu)
{
    return resolved("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online");
}

} // namespace cohprobe_test

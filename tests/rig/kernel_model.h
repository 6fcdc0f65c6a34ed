// What the kernel itself does behind the nodes that a stress run drives, so that every board
// answers as a real one does instead of storing whatever text it is given:
//   - cpuN/online takes a boolean; 0 takes the CPU down (its topology/ goes, cpuidle/ stays), 1
//     brings it back as it was; the last online CPU refuses with EBUSY; the CPU masks and the
//     policy's affected_cpus follow.
//   - a cpufreq policy whose CPUs are all offline answers EBUSY to every read and write of its
//     nodes, and keeps its limits for when a CPU comes back.
//   - scaling_min_freq and scaling_max_freq are requests: the limits shown are what the kernel's
//     verify step makes of both, clamped to the hardware range, the minimum never above the
//     maximum; text that is not a number is refused with EINVAL.
//   - a policy with cpufreq statistics (stats/total_trans) has its current frequency follow the
//     limits, and counts each change in total_trans and trans_table as the kernel does; a table
//     wider than a page cannot be read (EFBIG).
//   - cpuidle/stateK/disable takes an unsigned number and reads back 0 or 1.
// Paths are canonical tree paths without a leading '/' ("devices/system/cpu/cpu5/online").
// The model keeps no copy of the online state: it reads the tree, so a text put there by a control
// command counts as the kernel's state.
#ifndef RIG_KERNEL_MODEL_H
#define RIG_KERNEL_MODEL_H

#include "sysfs_tree.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rig {

struct StoreResult {
    // False when the node is none of the model's: the caller stores the text itself.
    bool handled = false;
    // A positive errno when the store is refused.
    int error = 0;
    // Directories came or went, so anything derived from the tree's shape is stale.
    bool shape_changed = false;
};

class KernelModel {
public:
    // Forgets all state and takes the tree as booted: a CPU whose online node reads 0 has no
    // topology/ (it is kept aside for when the CPU comes up).
    void reset(SysfsTree &tree);
    // A control command changed the tree: which directories are policies is worked out again.
    void tree_edited();

    // 0, or the errno with which a read of the file at path fails.
    int read_error(const SysfsTree &tree, const std::string &path) const;
    // refuse_inverted: a limit write that would put the minimum above the maximum is refused
    // (EINVAL), as kernels before frequency QoS requests do, instead of the maximum winning.
    StoreResult store(SysfsTree &tree, const std::string &path, std::string_view bytes, bool refuse_inverted = false);

    // Takes a CPU down or up as a write of 0 or 1 to its online node does, read-only rules
    // aside. 0 or an errno: ENOENT for a CPU the board has not, EPERM for taking down one
    // without an online node, EBUSY for the last online one.
    int hotplug(SysfsTree &tree, int cpu, bool online, bool *shape_changed);

private:
    struct Policy {
        std::string dir;
        std::vector<int> cpus;
    };

    const std::vector<Policy> &policies(const SysfsTree &tree) const;
    const Policy *policy_of(const SysfsTree &tree, const std::string &path) const;
    // The two sysfs requests of a policy and the texts last shown for them: a text that differs
    // was put there by a control command, and is then taken as the request.
    struct Limits {
        int32_t min_request = 0;
        int32_t max_request = 0;
        std::string min_shown;
        std::string max_shown;
    };

    static bool policy_inactive(const SysfsTree &tree, const Policy &policy);
    void update_cpu_masks(SysfsTree &tree);
    int store_limit(SysfsTree &tree, const Policy &policy, bool maximum, std::string_view text, bool refuse_inverted);
    // The governor keeps the current frequency inside the new limits; with statistics, a change of
    // it is a transition counted.
    void follow_limits(SysfsTree &tree, const Policy &policy, const std::vector<uint32_t> &table, uint32_t min,
                       uint32_t max);

    // Found from the tree's links on first use; only a control command changes them.
    mutable bool policies_known_ = false;
    mutable std::vector<Policy> policies_;
    // The topology/ directories of offline CPUs, by CPU number.
    std::map<int, std::unique_ptr<Node>> parked_topology_;
    std::map<std::string, Limits> limits_;
    // Transitions by policy, from row * size + column of the policy's table.
    std::map<std::string, std::vector<uint64_t>> transitions_;
};

// The kernel's kstrtobool(): 1/y/Y/t/T and "on" are true, 0/n/N/f/F and "off" false, only the
// first one or two characters count; anything else is not a boolean.
bool parse_kernel_bool(std::string_view text, bool *value);

// What the cpufreq store of scaling_min_freq and scaling_max_freq takes: sscanf("%lu") (blanks
// first, then at least one digit, whatever follows ignored), as the 32-bit signed request that the
// kernel keeps; false for anything else or a request that comes out negative.
bool parse_frequency_request(std::string_view text, int32_t *value);

// The kernel's kstrtouint() in base 0: an optional '+', a decimal, 0-octal or 0x-hex number and at
// most one line end. EINVAL for anything else, ERANGE for a number beyond 32 bits; 0 when taken.
int parse_kernel_uint(std::string_view text, uint32_t *value);

} // namespace rig

#endif

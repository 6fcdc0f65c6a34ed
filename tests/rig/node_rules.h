// Node attributes and injected faults, one rule a line:
//     readonly GLOB            opening for writing fails with EACCES, even for root
//     open-error GLOB ERRNO    every open fails with ERRNO
//     read-error GLOB          every read fails with EIO
//     write-error GLOB ERRNO   every write fails with ERRNO
//     short-write GLOB N       a write stores and reports only its first N bytes
//     hotplug-after GLOB N CPU 0|1
//                              right after the Nth write to the nodes (whatever its answer), CPU
//                              goes down (0) or up (1) as a write to its online node would take it
//     refuse-inverted-limits GLOB
//                              a write to a matching scaling_min_freq or scaling_max_freq that
//                              would put the minimum above the maximum fails with EINVAL and
//                              changes nothing, as kernels before frequency QoS answer
// GLOB is a path below the sysfs root with fnmatch() wildcards; ERRNO is a number or a name such
// as EBUSY. Blank lines and lines starting with '#' are ignored.
#ifndef RIG_NODE_RULES_H
#define RIG_NODE_RULES_H

#include <string>
#include <string_view>
#include <vector>

namespace rig {

enum class RuleKind {
    readonly,
    open_error,
    read_error,
    write_error,
    short_write,
    hotplug_after,
    refuse_inverted_limits
};

struct NodeRule {
    RuleKind kind = RuleKind::readonly;
    std::string pattern;
    // The errno of open-error and write-error, the byte count of short-write, the write count
    // of hotplug-after.
    int value = 0;
    // hotplug-after: which CPU, which way, and how many writes it has seen so far.
    int cpu = -1;
    bool online = false;
    int seen = 0;
};

// Parses one rule; on failure returns false and says why in *error.
bool parse_rule(std::string_view text, NodeRule *rule, std::string *error);

// Parses a whole rule file; throws std::runtime_error "NAME:LINE: reason" on the first bad line.
std::vector<NodeRule> parse_rule_file(std::string_view text, const std::string &name);

// A positive errno from its number or its symbolic name, or -1.
int parse_errno(std::string_view text);

} // namespace rig

#endif

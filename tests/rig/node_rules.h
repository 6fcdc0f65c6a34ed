// Node attributes and injected faults, one rule a line:
//     readonly GLOB            opening for writing fails with EACCES, even for root
//     open-error GLOB ERRNO    every open fails with ERRNO
//     read-error GLOB          every read fails with EIO
//     write-error GLOB ERRNO   every write fails with ERRNO
//     short-write GLOB N       a write stores and reports only its first N bytes
// GLOB is a path below the sysfs root with fnmatch() wildcards; ERRNO is a number or a name such
// as EBUSY. Blank lines and lines starting with '#' are ignored.
#ifndef RIG_NODE_RULES_H
#define RIG_NODE_RULES_H

#include <string>
#include <string_view>
#include <vector>

namespace rig {

enum class RuleKind { readonly, open_error, read_error, write_error, short_write };

struct NodeRule {
    RuleKind kind = RuleKind::readonly;
    std::string pattern;
    // The errno of open-error and write-error, the byte count of short-write.
    int value = 0;
};

// Parses one rule; on failure returns false and says why in *error.
bool parse_rule(std::string_view text, NodeRule *rule, std::string *error);

// Parses a whole rule file; throws std::runtime_error "NAME:LINE: reason" on the first bad line.
std::vector<NodeRule> parse_rule_file(std::string_view text, const std::string &name);

// A positive errno from its number or its symbolic name, or -1.
int parse_errno(std::string_view text);

} // namespace rig

#endif

// The emulated device behind the FUSE mount: the node tree, its rules and faults, the write
// journal and the hidden control directory ".rig" (a read-only "marker" holding the run's nonce
// and a write-only "control" taking one command per write). Paths are those the FUSE layer
// hands over: canonical, relative to the mount, with a leading '/'.
//
// Results follow the FUSE convention: a count or 0 on success, a negative errno on failure.
#ifndef RIG_EMULATED_SYSFS_H
#define RIG_EMULATED_SYSFS_H

#include "kernel_model.h"
#include "node_rules.h"
#include "sysfs_tree.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rig {

// The rule file at a fixture's root; it is read, never served.
constexpr char kRuleFileName[] = ".rig-nodes";
// The hidden directory at the root of the mount.
constexpr char kRigDirName[] = ".rig";

struct Fixture {
    SysfsTree tree;
    std::vector<NodeRule> rules;
};

// Loads a fixture directory and its rule file; throws std::runtime_error saying what is wrong.
Fixture load_fixture(const std::string &dir);

class EmulatedSysfs {
public:
    // mount_point is the path programs see ("/sys"); it prefixes the journal's paths.
    EmulatedSysfs(Fixture fixture, std::string nonce, int journal_fd, std::string mount_point);

    int getattr(std::string_view path, struct stat *st) const;
    int readlink(std::string_view path, std::string *target) const;
    int list(std::string_view path, std::vector<std::string> *names) const;
    int open(std::string_view path, int flags) const;
    int read(std::string_view path, char *buffer, size_t size, off_t offset) const;
    int write(std::string_view path, std::string_view bytes, pid_t writer);
    int truncate(std::string_view path) const;

    // Runs one control command; 0 or a positive errno (EINVAL for anything malformed).
    int control(std::string_view command);

private:
    enum class Special { none, rig_dir, marker, control };

    static Special special(std::string_view path);
    const NodeRule *find_rule(RuleKind kind, std::string_view path) const;
    const std::vector<std::string> &expansion(const std::string &pattern) const;
    int run_control(std::string_view command);
    bool is_readonly(std::string_view path) const;
    void journal(const timespec &when, pid_t writer, std::string_view path, const std::string &status,
                 std::string_view bytes) const;
    int control_load(std::string_view dir);
    int control_hotplug(std::string_view arguments);
    void hotplug_after_write(std::string_view path);

    // Rule globs expanded against the current tree; only a control command changes which paths
    // exist, so each one empties this.
    mutable std::map<std::string, std::vector<std::string>> expansions_;
    SysfsTree tree_;
    KernelModel kernel_;
    std::vector<NodeRule> fixture_rules_;
    std::vector<NodeRule> injected_rules_;
    std::string marker_text_;
    int journal_fd_;
    std::string mount_point_;
    timespec started_{};
};

} // namespace rig

#endif

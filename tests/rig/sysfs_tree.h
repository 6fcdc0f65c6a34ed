// The emulated device's node tree: directories, attribute files and symbolic links held in memory,
// loaded as a copy of a fixture directory so that nothing a test writes reaches the fixture.
//
// Paths inside the tree are relative to the sysfs root ("devices/system/cpu/online"); a leading
// "/" or "/sys/" is accepted and ignored, so callers may use the path a program sees.
#ifndef RIG_SYSFS_TREE_H
#define RIG_SYSFS_TREE_H

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rig {

enum class NodeType { directory, file, symlink };

struct Node {
    NodeType type = NodeType::directory;
    // File contents, or the target of a symbolic link exactly as readlink() gives it.
    std::string text;
    std::map<std::string, std::unique_ptr<Node>> children;
};

// Where a path leads: the canonical component list (symbolic links resolved) and the node, or the
// errno that a path walk of the kernel would give (ENOENT, ENOTDIR, ELOOP).
struct Resolved {
    int error = 0;
    std::vector<std::string> components;
    Node *node = nullptr;

    std::string path() const;
};

class SysfsTree {
public:
    SysfsTree();

    // Copies the directory tree at dir; files named by skip_names at the top level stay out.
    // Throws std::runtime_error naming the offending path on anything that is not a regular
    // file, directory or symbolic link, or on a read error.
    static SysfsTree load(const std::string &dir, const std::vector<std::string> &skip_names);

    // The node at a canonical path, without following any link (the kernel has already resolved
    // every link before it hands a path to the file system).
    Node *find(std::string_view path) const;

    // Walks a path the way the kernel does: "." and ".." and links on the way are followed;
    // follow_last says whether a link in the last component is followed too.
    Resolved resolve(std::string_view path, bool follow_last) const;

    // Canonical paths, sorted, of every node that the glob pattern names, links followed on the
    // way, as a shell would expand it. Components match with fnmatch(); dot names only match a
    // pattern component that starts with a dot.
    std::vector<std::string> expand(std::string_view pattern) const;

    // Mutations; each returns 0 or an errno. Parents are created as directories where missing.
    int set_file(std::string_view path, std::string text);
    int make_symlink(std::string_view path, std::string target);
    int make_dir(std::string_view path);
    int remove(std::string_view path);

private:
    // The directory that would hold path's last component (created when create_parents) and
    // that component's name.
    int parent_of(std::string_view path, bool create_parents, Node **parent, std::string *name);

    std::unique_ptr<Node> root_;
};

// Splits a tree path into components, dropping empty ones and a leading "sys" that follows a
// leading "/".
std::vector<std::string> split_tree_path(std::string_view path);

} // namespace rig

#endif

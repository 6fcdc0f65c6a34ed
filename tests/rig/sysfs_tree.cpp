/*
 * Copies a fixture directory from disk into a tree of nodes in memory, then answers lookups and
 * edits on that tree without touching the disk again. Two walks do the work: find() takes each
 * component as a literal child name, while resolve() interprets dots and links and yields a
 * canonical component list. Glob expansion and the edits build on both, resolving one step at a
 * time and passing the canonical result back to find(). Loading throws, while lookups and edits
 * report failure as an errno or a null pointer. Node pointers handed out stay owned by the tree
 * and die with their node.
 */
#include "sysfs_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>

namespace rig {
namespace {

// The kernel gives up on a path after this many links (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// Puts no slash at either end, so the root's empty list gives "" and {"a", "b"} gives "a/b".
std::string join(const std::vector<std::string> &components)
{
    std::string path;
    for (const std::string &component : components) {
        if (!path.empty()) {
            path += '/';
        }
        path += component;
    }
    return path;
}

// Drops empty components but keeps "sys", "." and "..": "/a//b/" gives {"a", "b"}. Link targets
// are split with this one, because resolve() must still see whether an absolute target starts with
// "sys".
std::vector<std::string> split_plain(std::string_view path)
{
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            components.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return components;
}

bool has_glob(const std::string &component)
{
    return component.find_first_of("*?[") != std::string::npos;
}

std::string system_error_text(const std::string &what, const std::string &path, int error)
{
    return what + " " + path + ": " + strerror(error);
}

std::string read_whole_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(system_error_text("cannot open fixture file", path, errno));
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // close() may overwrite errno, so the read error is kept first.
            int error = errno;
            (void)close(fd);
            throw std::runtime_error(system_error_text("cannot read fixture file", path, error));
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    (void)close(fd);
    return text;
}

std::string read_link(const std::string &path)
{
    std::string target(PATH_MAX, '\0');
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
        throw std::runtime_error(system_error_text("cannot read fixture link", path, errno));
    }
    // readlink() writes no terminator; the returned length alone tells where the target ends.
    target.resize(static_cast<size_t>(length));
    return target;
}

// Reads all names and closes the stream before it recurses, so a deep fixture does not hold one
// open directory per level.
void load_directory(const std::string &dir, Node &into, const std::vector<std::string> &skip_names)
{
    DIR *stream = opendir(dir.c_str());
    if (stream == nullptr) {
        throw std::runtime_error(system_error_text("cannot open fixture directory", dir, errno));
    }
    std::vector<std::string> names;
    while (dirent *entry = readdir(stream)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (std::find(skip_names.begin(), skip_names.end(), name) != skip_names.end()) {
            continue;
        }
        names.push_back(name);
    }
    (void)closedir(stream);

    for (const std::string &name : names) {
        std::string path = dir + "/" + name;
        struct stat st {};
        // lstat() keeps a link a link; stat() would copy what it points to and fail on a dangling
        // one.
        if (lstat(path.c_str(), &st) != 0) {
            throw std::runtime_error(system_error_text("cannot stat fixture entry", path, errno));
        }
        auto node = std::make_unique<Node>();
        if (S_ISDIR(st.st_mode)) {
            node->type = NodeType::directory;
            // The empty list confines skipping to the top level: a skipped name found deeper down
            // is still copied.
            load_directory(path, *node, {});
        } else if (S_ISREG(st.st_mode)) {
            node->type = NodeType::file;
            node->text = read_whole_file(path);
        } else if (S_ISLNK(st.st_mode)) {
            node->type = NodeType::symlink;
            node->text = read_link(path);
        } else {
            throw std::runtime_error("fixture entry " + path + " is neither a file, a directory nor a symbolic link");
        }
        into.children.emplace(name, std::move(node));
    }
}

} // namespace

std::string Resolved::path() const
{
    return join(components);
}

// Only one leading "sys" goes, and only after a slash: "/sys/devices" and "/devices" both give
// {"devices"}, while "sys/devices" keeps both components.
std::vector<std::string> split_tree_path(std::string_view path)
{
    bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> components = split_plain(path);
    if (absolute && !components.empty() && components.front() == "sys") {
        components.erase(components.begin());
    }
    return components;
}

SysfsTree::SysfsTree() : root_(std::make_unique<Node>()) {}

SysfsTree SysfsTree::load(const std::string &dir, const std::vector<std::string> &skip_names)
{
    struct stat st {};
    // stat() follows links, so the fixture directory itself may be reached through one.
    if (stat(dir.c_str(), &st) != 0) {
        throw std::runtime_error(system_error_text("cannot use fixture", dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("fixture " + dir + " is not a directory");
    }
    SysfsTree tree;
    load_directory(dir, *tree.root_, skip_names);
    return tree;
}

// An empty path gives the root. A link in the middle of the path is not a directory and so ends
// the walk with null.
Node *SysfsTree::find(std::string_view path) const
{
    Node *node = root_.get();
    for (const std::string &component : split_tree_path(path)) {
        if (node->type != NodeType::directory) {
            return nullptr;
        }
        auto it = node->children.find(component);
        if (it == node->children.end()) {
            return nullptr;
        }
        node = it->second.get();
    }
    return node;
}

// Keeps nodes one longer than out.components: nodes[0] is the root and each later node belongs to
// the component before it in number. With a/l linking to "../b", the path "a/l/c" walks a,
// replaces l by "..", "b", steps back to the root and ends at "b/c". On an error out.node stays
// null.
Resolved SysfsTree::resolve(std::string_view path, bool follow_last) const
{
    Resolved out;
    std::vector<std::string> first = split_tree_path(path);
    std::deque<std::string> pending(first.begin(), first.end());
    std::vector<Node *> nodes{root_.get()};
    int links = 0;
    while (!pending.empty()) {
        // Checked before the next component is taken, so "." or ".." after a file gives ENOTDIR
        // too.
        if (nodes.back()->type != NodeType::directory) {
            out.error = ENOTDIR;
            return out;
        }
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            // At the root ".." stays at the root.
            if (!out.components.empty()) {
                out.components.pop_back();
                nodes.pop_back();
            }
            continue;
        }
        auto it = nodes.back()->children.find(name);
        if (it == nodes.back()->children.end()) {
            out.error = ENOENT;
            return out;
        }
        Node *child = it->second.get();
        // The name has already left pending, so an empty queue means this is the last component.
        if (child->type == NodeType::symlink && (!pending.empty() || follow_last)) {
            // Counts links over the whole walk, which ends cycles: the 41st link gives ELOOP.
            if (++links > kMaxLinks) {
                out.error = ELOOP;
                return out;
            }
            const std::string &target = child->text;
            std::vector<std::string> target_components = split_plain(target);
            if (!target.empty() && target.front() == '/') {
                // An absolute link leaves the tree unless it points back into the mount.
                if (target_components.empty() || target_components.front() != "sys") {
                    out.error = ENOENT;
                    return out;
                }
                target_components.erase(target_components.begin());
                out.components.clear();
                // Back to the root alone, in step with the cleared components.
                nodes.resize(1);
            }
            // The target goes in front of what is still to be walked. The link itself was never
            // pushed, so a relative target starts from the directory that holds it.
            pending.insert(pending.begin(), target_components.begin(), target_components.end());
            continue;
        }
        out.components.push_back(name);
        nodes.push_back(child);
    }
    out.node = nodes.back();
    return out;
}

// Works level by level: current holds the canonical directories reached so far, starting with the
// root's empty list. Being a set, it merges links that lead to the same node, so each node is
// listed once.
std::vector<std::string> SysfsTree::expand(std::string_view pattern) const
{
    std::vector<std::string> components = split_tree_path(pattern);
    std::set<std::vector<std::string>> current{{}};
    for (size_t i = 0; i < components.size(); ++i) {
        const std::string &component = components[i];
        bool last = i + 1 == components.size();
        std::set<std::vector<std::string>> next;
        for (const std::vector<std::string> &base : current) {
            std::vector<std::string> names;
            if (has_glob(component)) {
                Node *dir = find(join(base));
                if (dir == nullptr || dir->type != NodeType::directory) {
                    continue;
                }
                for (const auto &[name, child] : dir->children) {
                    if (fnmatch(component.c_str(), name.c_str(), FNM_PERIOD) == 0) {
                        names.push_back(name);
                    }
                }
            } else {
                names.push_back(component);
            }
            for (const std::string &name : names) {
                // Literal names are checked for existence here as well, and a dangling link drops
                // out.
                Resolved where = resolve(join(base) + "/" + name, true);
                if (where.error != 0 || (!last && where.node->type != NodeType::directory)) {
                    continue;
                }
                next.insert(where.components);
            }
        }
        current = std::move(next);
    }
    std::vector<std::string> paths;
    for (const std::vector<std::string> &found : current) {
        paths.push_back(join(found));
    }
    // The set orders by component, not by text: it puts "a/b" before "a-b", but '-' sorts before
    // '/' in the joined paths.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Leaves the last component unexamined, so each edit decides what an existing entry means. The
// root, "." and ".." cannot be edited and give EINVAL. Directories created before a later step
// fails remain in the tree.
int SysfsTree::parent_of(std::string_view path, bool create_parents, Node **parent, std::string *name)
{
    std::vector<std::string> components = split_tree_path(path);
    if (components.empty() || components.back() == "." || components.back() == "..") {
        return EINVAL;
    }
    *name = components.back();
    components.pop_back();

    std::vector<std::string> here;
    for (const std::string &component : components) {
        Resolved step = resolve(join(here) + "/" + component, true);
        if (step.error == ENOENT && create_parents) {
            Node *dir = find(join(here));
            // ENOENT has two causes: the name is absent, or it is a link whose target is missing.
            // Only an absent name may be created.
            if (dir->children.count(component) != 0) {
                return ENOENT; // a dangling link is not replaced by a directory
            }
            auto created = std::make_unique<Node>();
            created->type = NodeType::directory;
            dir->children.emplace(component, std::move(created));
            here.push_back(component);
            continue;
        }
        if (step.error != 0) {
            return step.error;
        }
        if (step.node->type != NodeType::directory) {
            return ENOTDIR;
        }
        // Takes the resolved list, since a link or ".." may have moved the walk elsewhere.
        here = step.components;
    }
    *parent = find(join(here));
    return 0;
}

int SysfsTree::set_file(std::string_view path, std::string text)
{
    Node *parent = nullptr;
    std::string name;
    if (int error = parent_of(path, true, &parent, &name); error != 0) {
        return error;
    }
    auto it = parent->children.find(name);
    if (it == parent->children.end()) {
        auto created = std::make_unique<Node>();
        created->type = NodeType::file;
        created->text = std::move(text);
        parent->children.emplace(name, std::move(created));
        return 0;
    }
    Node *node = it->second.get();
    // Writes through a link to the file it leads to; a dangling link returns its error and creates
    // nothing.
    if (node->type == NodeType::symlink) {
        Resolved target = resolve(path, true);
        if (target.error != 0) {
            return target.error;
        }
        node = target.node;
    }
    if (node->type != NodeType::file) {
        return EISDIR;
    }
    node->text = std::move(text);
    return 0;
}

// The target is stored unchecked and may dangle. An existing file or link is replaced, which frees
// its node, but a directory is refused.
int SysfsTree::make_symlink(std::string_view path, std::string target)
{
    Node *parent = nullptr;
    std::string name;
    if (int error = parent_of(path, true, &parent, &name); error != 0) {
        return error;
    }
    auto it = parent->children.find(name);
    if (it != parent->children.end() && it->second->type == NodeType::directory) {
        return EEXIST;
    }
    auto link = std::make_unique<Node>();
    link->type = NodeType::symlink;
    link->text = std::move(target);
    parent->children[name] = std::move(link);
    return 0;
}

int SysfsTree::make_dir(std::string_view path)
{
    Node *parent = nullptr;
    std::string name;
    if (int error = parent_of(path, true, &parent, &name); error != 0) {
        return error;
    }
    auto it = parent->children.find(name);
    if (it != parent->children.end()) {
        // An existing directory, or a link leading to one, counts as success; a file or a dangling
        // link gives EEXIST.
        Resolved existing = resolve(path, true);
        return existing.error == 0 && existing.node->type == NodeType::directory ? 0 : EEXIST;
    }
    auto dir = std::make_unique<Node>();
    dir->type = NodeType::directory;
    parent->children.emplace(name, std::move(dir));
    return 0;
}

int SysfsTree::remove(std::string_view path)
{
    Node *parent = nullptr;
    std::string name;
    if (int error = parent_of(path, false, &parent, &name); error != 0) {
        return error;
    }
    // Erases the entry itself, so a link goes and its target stays. A directory takes its whole
    // subtree with it, empty or not.
    return parent->children.erase(name) == 1 ? 0 : ENOENT;
}

} // namespace rig

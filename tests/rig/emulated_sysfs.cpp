#include "emulated_sysfs.h"

#include "journal_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace rig {
namespace {

// sysfs reports one page as the size of every attribute, whatever it holds.
constexpr off_t kAttributeSize = 4096;

// The result is a view into the argument's own storage, so it must not outlive that text. Text
// made up of blanks alone gives an empty view.
std::string_view trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n";
    size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) {
        return {};
    }
    size_t end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

// The first word of text and the text after the single space that ends it.
std::pair<std::string_view, std::string_view> first_word(std::string_view text)
{
    size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        return {text, {}};
    }
    // Just one space is dropped: "a  b" gives "a" and " b", which lets set store text that itself
    // begins with a space.
    return {text.substr(0, space), text.substr(space + 1)};
}

// Removes leading slashes only, so "/a/b" and "a/b" compare equal. Rule matching, the rig's own
// names and the kernel model's calls rely on this form.
std::string canonical(std::string_view path)
{
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return std::string(path);
}

// Looks at the first component alone; an entry of the same name deeper in the tree is not
// reserved.
bool names_rig_dir(std::string_view path)
{
    std::vector<std::string> components = split_tree_path(path);
    return !components.empty() && components.front() == kRigDirName;
}

// A missing file counts as a fixture without rules and gives empty text; any other failure to open
// or read throws.
std::string read_rule_file(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return {};
        }
        throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    }
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    // Saved before close(), which may overwrite errno; it has meaning only when got is negative.
    int error = errno;
    (void)close(fd);
    if (got < 0) {
        throw std::runtime_error("cannot read " + path + ": " + strerror(error));
    }
    return text;
}

} // namespace

// Throws on a bad fixture instead of returning part of one, which control_load relies on to keep
// the current state when a load fails.
Fixture load_fixture(const std::string &dir)
{
    Fixture fixture;
    fixture.tree = SysfsTree::load(dir, {kRuleFileName});
    if (fixture.tree.find(kRigDirName) != nullptr) {
        throw std::runtime_error("fixture " + dir + " has an entry named " + kRigDirName +
                                 ", which the rig keeps for itself");
    }
    std::string rule_path = dir + "/" + kRuleFileName;
    fixture.rules = parse_rule_file(read_rule_file(rule_path), rule_path);
    return fixture;
}

EmulatedSysfs::EmulatedSysfs(Fixture fixture, std::string nonce, int journal_fd, std::string mount_point)
    : tree_(std::move(fixture.tree)), fixture_rules_(std::move(fixture.rules)), marker_text_(nonce + "\n"),
      journal_fd_(journal_fd), mount_point_(std::move(mount_point))
{
    // The model is reset from the member, not the parameter, whose tree has already been moved
    // from by now.
    kernel_.reset(tree_);
    (void)clock_gettime(CLOCK_REALTIME, &started_);
}

// Matches whole names only. Any other name below .rig gives none and goes on to the tree lookup,
// where load_fixture and run_control keep that directory from existing.
EmulatedSysfs::Special EmulatedSysfs::special(std::string_view path)
{
    std::string name = canonical(path);
    if (name == ".rig") {
        return Special::rig_dir;
    }
    if (name == ".rig/marker") {
        return Special::marker;
    }
    if (name == ".rig/control") {
        return Special::control;
    }
    return Special::none;
}

// The pointer leads into one of the rule vectors, so it must not be kept across a control command,
// which may grow, clear or replace them.
const NodeRule *EmulatedSysfs::find_rule(RuleKind kind, std::string_view path) const
{
    std::string name = canonical(path);
    // Injected faults take precedence over the fixture's own rules, and a later rule over an
    // earlier one, so that a test can narrow what a fixture says.
    for (const std::vector<NodeRule> *rules : {&injected_rules_, &fixture_rules_}) {
        for (auto rule = rules->rbegin(); rule != rules->rend(); ++rule) {
            if (rule->kind != kind) {
                continue;
            }
            const std::vector<std::string> &named = expansion(rule->pattern);
            // Binary search needs the sorted order that expand() gives, and a name without leading
            // slashes.
            if (std::binary_search(named.begin(), named.end(), name)) {
                return &*rule;
            }
        }
    }
    return nullptr;
}

// A pattern is expanded against the tree once and the result kept, even when it is empty. A path
// added later is therefore not matched until expansions_ is cleared.
const std::vector<std::string> &EmulatedSysfs::expansion(const std::string &pattern) const
{
    auto cached = expansions_.find(pattern);
    if (cached == expansions_.end()) {
        // expand() gives its paths sorted.
        cached = expansions_.emplace(pattern, tree_.expand(pattern)).first;
    }
    return cached->second;
}

// Decides the mode bits and whether open() for writing and truncate() are refused; write() does
// not ask it.
bool EmulatedSysfs::is_readonly(std::string_view path) const
{
    return find_rule(RuleKind::readonly, path) != nullptr;
}

int EmulatedSysfs::getattr(std::string_view path, struct stat *st) const
{
    *st = {};
    // Entries are shown as owned by the user serving the tree, and all carry the time the object
    // was constructed.
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atim = st->st_mtim = st->st_ctim = started_;
    st->st_blksize = 4096;
    switch (special(path)) {
    case Special::rig_dir:
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    case Special::marker:
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = kAttributeSize;
        return 0;
    case Special::control:
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
        st->st_size = kAttributeSize;
        return 0;
    case Special::none:
        break;
    }
    const Node *node = tree_.find(path);
    if (node == nullptr) {
        return -ENOENT;
    }
    switch (node->type) {
    case NodeType::directory:
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        break;
    case NodeType::file:
        st->st_mode = S_IFREG | (is_readonly(path) ? 0444 : 0644);
        st->st_nlink = 1;
        st->st_size = kAttributeSize;
        break;
    case NodeType::symlink:
        st->st_mode = S_IFLNK | 0777;
        st->st_nlink = 1;
        // A link's size is the length of its target, as lstat() reports it: "../cpu0" gives 7.
        st->st_size = static_cast<off_t>(node->text.size());
        break;
    }
    return 0;
}

int EmulatedSysfs::readlink(std::string_view path, std::string *target) const
{
    const Node *node = special(path) == Special::none ? tree_.find(path) : nullptr;
    if (node == nullptr) {
        // The rig's own entries exist but are not links, hence EINVAL for them and ENOENT for a
        // name that is nowhere.
        return special(path) == Special::none ? -ENOENT : -EINVAL;
    }
    if (node->type != NodeType::symlink) {
        return -EINVAL;
    }
    *target = node->text;
    return 0;
}

// The names are cleared first, so a failed call leaves an empty list rather than an earlier one.
// "." and ".." are not added here.
int EmulatedSysfs::list(std::string_view path, std::vector<std::string> *names) const
{
    names->clear();
    Special kind = special(path);
    if (kind == Special::rig_dir) {
        *names = {"control", "marker"};
        return 0;
    }
    if (kind != Special::none) {
        return -ENOTDIR;
    }
    const Node *node = tree_.find(path);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (node->type != NodeType::directory) {
        return -ENOTDIR;
    }
    // The control directory stays out of listings so that a scan of the root sees only the
    // fixture; it is still found by name.
    for (const auto &[name, child] : node->children) {
        names->push_back(name);
    }
    return 0;
}

int EmulatedSysfs::open(std::string_view path, int flags) const
{
    // The access mode is a masked field, not a set of flags: O_RDONLY is 0 on Linux and cannot be
    // tested as a bit.
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    switch (special(path)) {
    case Special::rig_dir:
        return -EISDIR;
    case Special::marker:
        return writing ? -EACCES : 0;
    case Special::control:
        // Write-only is the one mode accepted, so O_RDWR is refused as well as O_RDONLY.
        return (flags & O_ACCMODE) == O_WRONLY ? 0 : -EACCES;
    case Special::none:
        break;
    }
    const Node *node = tree_.find(path);
    if (node == nullptr) {
        return -ENOENT;
    }
    // Checked before the read-only test, so when both rules name a node the caller gets this
    // rule's error number.
    if (const NodeRule *rule = find_rule(RuleKind::open_error, path)) {
        return -rule->value;
    }
    // As for an attribute without a store method: the permission bits are not what refuses.
    if (writing && is_readonly(path)) {
        return -EACCES;
    }
    return 0;
}

int EmulatedSysfs::read(std::string_view path, char *buffer, size_t size, off_t offset) const
{
    const std::string *text = nullptr;
    switch (special(path)) {
    case Special::marker:
        text = &marker_text_;
        break;
    case Special::none: {
        const Node *node = tree_.find(path);
        if (node == nullptr) {
            return -ENOENT;
        }
        if (node->type != NodeType::file) {
            return -EISDIR;
        }
        // An injected read error comes before the model's own answer and is always EIO; the rule's
        // value is not used.
        if (find_rule(RuleKind::read_error, path) != nullptr) {
            return -EIO;
        }
        if (int error = kernel_.read_error(tree_, canonical(path)); error != 0) {
            return -error;
        }
        text = &node->text;
        break;
    }
    default:
        return -EACCES;
    }
    // Attributes claim 4096 bytes whatever they hold, so this is where a reader finds the real
    // end. With the text "0-7\n", offset 1 yields 3 bytes and offset 4 yields 0.
    if (offset < 0 || static_cast<size_t>(offset) >= text->size()) {
        return 0;
    }
    size_t count = std::min(size, text->size() - static_cast<size_t>(offset));
    memcpy(buffer, text->data() + offset, count);
    return static_cast<int>(count);
}

int EmulatedSysfs::write(std::string_view path, std::string_view bytes, pid_t writer)
{
    timespec when{};
    (void)clock_gettime(CLOCK_MONOTONIC, &when);
    switch (special(path)) {
    case Special::control: {
        int error = control(bytes);
        return error == 0 ? static_cast<int>(bytes.size()) : -error;
    }
    case Special::none:
        break;
    default:
        return -EACCES;
    }
    Node *node = tree_.find(path);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (node->type != NodeType::file) {
        return -EISDIR;
    }
    if (const NodeRule *rule = find_rule(RuleKind::write_error, path)) {
        journal(when, writer, path, "err:" + std::to_string(rule->value), bytes);
        hotplug_after_write(path);
        return -rule->value;
    }
    size_t stored = bytes.size();
    if (const NodeRule *rule = find_rule(RuleKind::short_write, path)) {
        stored = std::min(stored, static_cast<size_t>(rule->value));
    }
    bool refuse_inverted = find_rule(RuleKind::refuse_inverted_limits, path) != nullptr;
    StoreResult modelled = kernel_.store(tree_, canonical(path), bytes.substr(0, stored), refuse_inverted);
    if (modelled.shape_changed) {
        expansions_.clear();
    }
    if (modelled.error != 0) {
        journal(when, writer, path, "err:" + std::to_string(modelled.error), bytes);
        hotplug_after_write(path);
        return -modelled.error;
    }
    if (!modelled.handled) {
        // A sysfs store receives the whole buffer and replaces the attribute's value with it.
        node->text.assign(bytes.substr(0, stored));
    }
    journal(when, writer, path, stored < bytes.size() ? "short:" + std::to_string(stored) : "ok", bytes);
    hotplug_after_write(path);
    return static_cast<int>(stored);
}

// Called after failed writes as well as successful ones, once the journal line is out, so a CPU's
// change of state always follows the line of the write that caused it.
void EmulatedSysfs::hotplug_after_write(std::string_view path)
{
    std::string name = canonical(path);
    // Every rule counts for itself, in the order given, so that a cluster's CPUs can go together.
    bool shape_changed = false;
    for (std::vector<NodeRule> *rules : {&fixture_rules_, &injected_rules_}) {
        for (NodeRule &rule : *rules) {
            // Once seen reaches value the rule is spent, so it fires at most once; a rule with
            // value 0 does not fire at all.
            if (rule.kind != RuleKind::hotplug_after || rule.seen >= rule.value) {
                continue;
            }
            const std::vector<std::string> &named = expansion(rule.pattern);
            // The count goes up only when the name matches, since || stops at the first true
            // operand. With value 3, the first two matching writes move on and the third falls
            // through to the hotplug.
            if (!std::binary_search(named.begin(), named.end(), name) || ++rule.seen < rule.value) {
                continue;
            }
            bool changed = false;
            // A failure here is only reported on stderr: the write that triggered it already has
            // its result.
            if (int error = kernel_.hotplug(tree_, rule.cpu, rule.online, &changed); error != 0) {
                fprintf(stderr, "rig: hotplug-after %s: cpu%d cannot go %s: %s\n", rule.pattern.c_str(), rule.cpu,
                        rule.online ? "up" : "down", strerror(error));
            }
            shape_changed = shape_changed || changed;
        }
    }
    // Left until the loop is over, so patterns already cached are matched against the paths as
    // they stood before this write's hotplugs.
    if (shape_changed) {
        expansions_.clear();
    }
}

int EmulatedSysfs::truncate(std::string_view path) const
{
    switch (special(path)) {
    // Opening with O_TRUNC, as a shell's ">" does, must succeed on the control entry although
    // there is nothing to cut.
    case Special::control:
        return 0;
    case Special::none:
        break;
    default:
        return -EACCES;
    }
    const Node *node = tree_.find(path);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (node->type != NodeType::file) {
        return -EISDIR;
    }
    // sysfs accepts and ignores a size change, which is what lets "echo 1 > node" work there.
    return is_readonly(path) ? -EACCES : 0;
}

void EmulatedSysfs::journal(const timespec &when, pid_t writer, std::string_view path, const std::string &status,
                            std::string_view bytes) const
{
    // Both parts are widened before the arithmetic, so the product cannot overflow a narrower
    // type; 5 s and 7 ns become 5000000007.
    unsigned long long nanoseconds =
        static_cast<unsigned long long>(when.tv_sec) * 1000000000ull + static_cast<unsigned long long>(when.tv_nsec);
    std::string line = std::to_string(nanoseconds) + " " + std::to_string(writer) + " " + mount_point_ + "/" +
                       canonical(path) + " " + status + " " + escape_bytes(bytes) + "\n";
    // One write() per line on an O_APPEND descriptor, finished before the reply: once the
    // program's write() returns, its line is in the file.
    size_t done = 0;
    // Goes on after a partial or interrupted write. On any other failure the rest of the line is
    // dropped with a message, and the emulated write keeps its result.
    while (done < line.size()) {
        ssize_t wrote = ::write(journal_fd_, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            fprintf(stderr, "rig: cannot append to the journal: %s\n", strerror(errno));
            return;
        }
        done += static_cast<size_t>(wrote);
    }
}

// Everything that can be wrong with the fixture throws inside load_fixture(), before a member is
// touched, so a failed load leaves tree and rules in place. A successful one also drops the
// injected faults.
int EmulatedSysfs::control_load(std::string_view dir)
{
    if (dir.empty() || dir.front() != '/') {
        // The view need not end in a null byte, so its length is passed along with it.
        fprintf(stderr, "rig: load needs an absolute directory, not '%.*s'\n", static_cast<int>(dir.size()),
                dir.data());
        return EINVAL;
    }
    try {
        Fixture fixture = load_fixture(std::string(dir));
        tree_ = std::move(fixture.tree);
        fixture_rules_ = std::move(fixture.rules);
        injected_rules_.clear();
        kernel_.reset(tree_);
        return 0;
    } catch (const std::exception &failure) {
        fprintf(stderr, "rig: load failed: %s\n", failure.what());
        return EINVAL;
    }
}

int EmulatedSysfs::control_hotplug(std::string_view arguments)
{
    auto [number, state] = first_word(arguments);
    int cpu = -1;
    auto [end, parsed] = std::from_chars(number.data(), number.data() + number.size(), cpu);
    // The whole word must be a number: "4x" stops early and is refused, and "-1" parses but fails
    // the range test.
    if (parsed != std::errc() || end != number.data() + number.size() || cpu < 0 || (state != "0" && state != "1")) {
        return EINVAL;
    }
    // Required by the call but not used afterwards, since control() clears the cache after every
    // command.
    bool shape_changed = false;
    return kernel_.hotplug(tree_, cpu, state == "1", &shape_changed);
}

// The cache is cleared and the model told of an edit even when the command fails, so no branch of
// run_control() has to do it.
int EmulatedSysfs::control(std::string_view command)
{
    int result = run_control(command);
    expansions_.clear();
    kernel_.tree_edited();
    return result;
}

int EmulatedSysfs::run_control(std::string_view command)
{
    auto [verb, rest] = first_word(command);
    // A command sent by echo ends in a line end, which stays on the verb when there are no
    // arguments, as in "clear-faults\n".
    verb = trim(verb);
    if (verb == "set") {
        // Everything after the path and its one space is the new text, line end included.
        auto [path, text] = first_word(rest);
        // Without a space there is no text, and the path still carries the line end: "set a/b\n"
        // sets a/b to empty text. With "set a/b 1\n" the text is "1\n".
        if (rest.find(' ') == std::string_view::npos) {
            path = trim(rest);
        }
        if (path.empty() || names_rig_dir(path)) {
            return EINVAL;
        }
        return tree_.set_file(path, std::string(text));
    }
    // Must come after set, whose text is kept byte for byte; the remaining commands ignore blanks
    // around their arguments.
    rest = trim(rest);
    if (verb == "load") {
        return control_load(rest);
    }
    if (verb == "fault") {
        NodeRule rule;
        std::string error;
        if (!parse_rule(rest, &rule, &error)) {
            fprintf(stderr, "rig: bad fault: %s\n", error.c_str());
            return EINVAL;
        }
        // Added at the end, where find_rule() looks first, so the newest fault wins over earlier
        // ones of its kind.
        injected_rules_.push_back(std::move(rule));
        return 0;
    }
    if (verb == "clear-faults" && rest.empty()) {
        injected_rules_.clear();
        return 0;
    }
    if (verb == "hotplug") {
        return control_hotplug(rest);
    }
    if (verb == "journal-clear" && rest.empty()) {
        return ftruncate(journal_fd_, 0) == 0 ? 0 : errno;
    }
    auto [path, argument] = first_word(rest);
    argument = trim(argument);
    // Keeps commands from creating or removing anything under the rig's own directory, whose names
    // special() answers before the tree is asked.
    if (path.empty() || names_rig_dir(path)) {
        return EINVAL;
    }
    // An unexpected extra argument matches no branch and ends in the EINVAL below instead of being
    // ignored.
    if (verb == "remove" && argument.empty()) {
        return tree_.remove(path);
    }
    if (verb == "mkdir" && argument.empty()) {
        return tree_.make_dir(path);
    }
    if (verb == "symlink" && !argument.empty() && argument.find(' ') == std::string_view::npos) {
        return tree_.make_symlink(path, std::string(argument));
    }
    return EINVAL;
}

} // namespace rig

#include "kernel_model.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>

namespace rig {
namespace {

constexpr char kCpuDir[] = "devices/system/cpu";

std::string cpu_path(int cpu)
{
    return std::string(kCpuDir) + "/cpu" + std::to_string(cpu);
}

// The CPU number of a directory name "cpuN", or -1.
int cpu_number(std::string_view name)
{
    // The number must fill the rest of the name, so "cpu12" gives 12 while neighbours such as
    // "cpufreq" and "cpuidle" give -1, as does a number too large for an int.
    if (name.size() < 4 || name.substr(0, 3) != "cpu") {
        return -1;
    }
    int number = -1;
    auto [end, result] = std::from_chars(name.data() + 3, name.data() + name.size(), number);
    return result == std::errc() && end == name.data() + name.size() ? number : -1;
}

// Every CPU the board has, in order: the cpuN directories.
std::vector<int> board_cpus(const SysfsTree &tree)
{
    std::vector<int> cpus;
    const Node *dir = tree.find(kCpuDir);
    if (dir == nullptr || dir->type != NodeType::directory) {
        return cpus;
    }
    for (const auto &[name, child] : dir->children) {
        int cpu = cpu_number(name);
        if (cpu >= 0 && child->type == NodeType::directory) {
            cpus.push_back(cpu);
        }
    }
    // Sorted as numbers, since by name cpu10 comes before cpu2; cpu_list_text() finds its ranges
    // only in ascending input.
    std::sort(cpus.begin(), cpus.end());
    return cpus;
}

// A CPU without an online node cannot be taken down, so it is always online.
bool cpu_online(const SysfsTree &tree, int cpu)
{
    const Node *node = tree.find(cpu_path(cpu) + "/online");
    bool online = true;
    // Text that parse_kernel_bool() refuses counts as online too, so only a readable "off" value
    // takes a CPU out.
    if (node == nullptr || node->type != NodeType::file || !parse_kernel_bool(node->text, &online)) {
        return true;
    }
    return online;
}

// The CPU number of a path "devices/system/cpu/cpuN/online", or -1.
int online_node_cpu(const std::string &path)
{
    std::vector<std::string> components = split_tree_path(path);
    if (components.size() != 5 || components[0] != "devices" || components[1] != "system" || components[2] != "cpu" ||
        components[4] != "online") {
        return -1;
    }
    return cpu_number(components[3]);
}

// Numbers separated by blanks, as affected_cpus and related_cpus print them.
std::vector<int> parse_cpu_words(std::string_view text)
{
    std::vector<int> cpus;
    const char *at = text.data();
    const char *end = text.data() + text.size();
    while (at < end) {
        if (*at == ' ' || *at == '\n' || *at == '\t') {
            ++at;
            continue;
        }
        int cpu = 0;
        auto [next, result] = std::from_chars(at, end, cpu);
        if (result != std::errc() || next == at) {
            // One unreadable word discards the whole list; policies() then falls back on the CPUs
            // whose cpufreq entry leads to the policy.
            return {};
        }
        cpus.push_back(cpu);
        at = next;
    }
    return cpus;
}

// The kernel's "%*pbl" list: "0-3,5,7-8", and a line end.
std::string cpu_list_text(const std::vector<int> &cpus)
{
    // Expects ascending numbers without duplicates. For {0, 1, 2, 5} the inner loop runs from 0 to
    // 2 and gives "0-2", then 5 stands alone: "0-2,5". An empty list gives just the line end.
    std::string text;
    for (size_t i = 0; i < cpus.size();) {
        size_t last = i;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) {
            ++last;
        }
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(cpus[i]);
        if (last > i) {
            text += '-' + std::to_string(cpus[last]);
        }
        i = last + 1;
    }
    return text + "\n";
}

// Changes a file the board already has and does nothing for a missing path or another node type,
// so callers can update optional files without checking and no node is ever created.
void replace_text(SysfsTree &tree, const std::string &path, std::string text)
{
    Node *node = tree.find(path);
    if (node != nullptr && node->type == NodeType::file) {
        node->text = std::move(text);
    }
}

// A sysfs store sees the written bytes as a C string.
std::string_view as_c_string(std::string_view bytes)
{
    return bytes.substr(0, bytes.find('\0'));
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_decimal(char c)
{
    return c >= '0' && c <= '9';
}

// The path's components when it is "devices/system/cpu/cpuN/cpuidle/stateK/disable".
bool is_idle_disable_node(const std::string &path)
{
    std::vector<std::string> c = split_tree_path(path);
    // At least one character has to follow "state", but it is not checked to be a digit.
    return c.size() == 7 && c[0] == "devices" && c[1] == "system" && c[2] == "cpu" && cpu_number(c[3]) >= 0 &&
           c[4] == "cpuidle" && c[5].rfind("state", 0) == 0 && c[5].size() > 5 && c[6] == "disable";
}

// The words of a frequency table, or nothing when any word is not a plain number.
std::vector<uint32_t> parse_frequency_table(std::string_view text)
{
    std::vector<uint32_t> table;
    const char *at = text.data();
    const char *end = text.data() + text.size();
    while (at < end) {
        if (is_blank(*at)) {
            ++at;
            continue;
        }
        uint32_t freq = 0;
        auto [next, result] = std::from_chars(at, end, freq);
        if (result != std::errc() || (next < end && !is_blank(*next))) {
            // A partly read table would give wrong hardware limits, so one bad or oversized word
            // empties it and store_limit() turns to the cpuinfo files instead.
            return {};
        }
        table.push_back(freq);
        at = next;
    }
    return table;
}

// Accepts one number with optional blanks after it, but none before. On false *value may already
// hold the digits that were read, as with "12x", so callers must not use it then.
bool read_number(const SysfsTree &tree, const std::string &path, uint32_t *value)
{
    const Node *node = tree.find(path);
    if (node == nullptr || node->type != NodeType::file) {
        return false;
    }
    std::string_view text = node->text;
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return result == std::errc() && end == text.data() + text.size() && !text.empty();
}

// cpufreq_verify_within_limits(): both limits into [low, high], then the minimum down to the
// maximum.
void verify_within_limits(uint32_t low, uint32_t high, uint32_t *min, uint32_t *max)
{
    *min = std::clamp(*min, low, high);
    *max = std::clamp(*max, low, high);
    // With limits 100 to 500, a request of min 600 and max 300 first becomes 500 and 300, then 300
    // and 300: the maximum wins.
    if (*min > *max) {
        *min = *max;
    }
}

// store_limit() compares file text with this form exactly, line end included, to tell its own
// output from text set by someone else.
std::string shown_frequency(uint32_t freq)
{
    return std::to_string(freq) + "\n";
}

// A sysfs attribute is at most a page, less its terminator; the kernel's trans_table gives up on
// a table that does not fit (6.1: "cpufreq transition table exceeds PAGE_SIZE") and fails the
// read with EFBIG.
constexpr size_t kPageSize = 4096;

bool is_trans_table(const std::string &path)
{
    const std::string name = "/stats/trans_table";
    return path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0;
}

// show_trans_table() of the kernel's cpufreq statistics.
std::string trans_table_text(const std::vector<uint32_t> &table, const std::vector<uint64_t> &counts)
{
    auto column = [](uint64_t value) {
        std::string text = std::to_string(value);
        return std::string(text.size() < 9 ? 9 - text.size() : 0, ' ') + text;
    };
    std::string text = "   From  :    To\n         : ";
    for (uint32_t freq : table) {
        text += column(freq) + " ";
    }
    text += "\n";
    for (size_t from = 0; from < table.size(); ++from) {
        text += column(table[from]) + ": ";
        for (size_t to = 0; to < table.size(); ++to) {
            text += column(counts[from * table.size() + to]) + " ";
        }
        text += "\n";
    }
    return text;
}

} // namespace

// Only the first character counts, or the first two after an 'o', so "1xyz" is true and a leading
// blank is refused. *value is left untouched on failure.
bool parse_kernel_bool(std::string_view text, bool *value)
{
    if (text.empty()) {
        return false;
    }
    switch (text[0]) {
    case 'y':
    case 'Y':
    case 't':
    case 'T':
    case '1':
        *value = true;
        return true;
    case 'n':
    case 'N':
    case 'f':
    case 'F':
    case '0':
        *value = false;
        return true;
    case 'o':
    case 'O':
        if (text.size() > 1 && (text[1] == 'n' || text[1] == 'N')) {
            *value = true;
            return true;
        }
        if (text.size() > 1 && (text[1] == 'f' || text[1] == 'F')) {
            *value = false;
            return true;
        }
        return false;
    default:
        return false;
    }
}

// Skips leading blanks and ignores whatever follows the digits, so "1800000 kHz" is 1800000. A
// sign or no digit at all is refused, and *value is set only on success.
bool parse_frequency_request(std::string_view text, int32_t *value)
{
    text = as_c_string(text);
    size_t at = 0;
    while (at < text.size() && is_blank(text[at])) {
        ++at;
    }
    if (at == text.size() || !is_decimal(text[at])) {
        return false;
    }
    // An unsigned long that wraps as the kernel's does, then handed over as an s32.
    uint64_t parsed = 0;
    while (at < text.size() && is_decimal(text[at])) {
        parsed = parsed * 10 + static_cast<uint64_t>(text[at] - '0');
        ++at;
    }
    // Only the low 32 bits survive: 4294967297 (2^32 + 1) becomes a request of 1, while 2147483648
    // turns negative and is refused.
    int32_t request = static_cast<int32_t>(static_cast<uint32_t>(parsed));
    if (request < 0) {
        return false;
    }
    *value = request;
    return true;
}

// Stricter than parse_frequency_request(): no blanks, at most one line end after the digits, and
// nothing wraps. Returns 0, EINVAL or ERANGE, and writes *value only with 0.
int parse_kernel_uint(std::string_view text, uint32_t *value)
{
    text = as_c_string(text);
    size_t at = 0;
    if (at < text.size() && text[at] == '+') {
        ++at;
    }
    unsigned base = 10;
    // Just the "0x" prefix is skipped; a leading octal 0 stays and counts as a digit, so "0" alone
    // is valid. "0x1f" gives 31, "010" gives 8, and "08" stops at the 8 and ends in EINVAL.
    if (at < text.size() && text[at] == '0') {
        bool hex = at + 2 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
                   isxdigit(static_cast<unsigned char>(text[at + 2]));
        base = hex ? 16 : 8;
        at += hex ? 2 : 0;
    }
    uint64_t parsed = 0;
    bool overflow = false;
    size_t digits = 0;
    for (; at < text.size(); ++at, ++digits) {
        char c = static_cast<char>(tolower(static_cast<unsigned char>(text[at])));
        // A character that is no hex digit gets the value of the base itself, which the test below
        // takes as the end of the number.
        unsigned digit = is_decimal(c)            ? static_cast<unsigned>(c - '0')
                         : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10)
                                                  : base;
        if (digit >= base) {
            break;
        }
        // Tested before the multiplication, as the product would already have wrapped. The loop
        // still runs on to the end of the digits, and ERANGE then comes before any complaint about
        // trailing text.
        if (parsed > (UINT64_MAX - digit) / base) {
            overflow = true;
        }
        parsed = parsed * base + digit;
    }
    if (overflow) {
        return ERANGE;
    }
    if (digits == 0) {
        return EINVAL;
    }
    if (at < text.size() && text[at] == '\n') {
        ++at;
    }
    if (at < text.size()) {
        return EINVAL;
    }
    if (parsed > UINT32_MAX) {
        return ERANGE;
    }
    *value = static_cast<uint32_t>(parsed);
    return 0;
}

void KernelModel::reset(SysfsTree &tree)
{
    policies_known_ = false;
    policies_.clear();
    parked_topology_.clear();
    limits_.clear();
    transitions_.clear();
    for (int cpu : board_cpus(tree)) {
        if (cpu_online(tree, cpu)) {
            continue;
        }
        Node *dir = tree.find(cpu_path(cpu));
        auto topology = dir->children.extract("topology");
        if (!topology.empty()) {
            parked_topology_[cpu] = std::move(topology.mapped());
        }
    }
}

// Only the policy list is dropped, to be rebuilt at the next policies() call. Requested limits and
// parked topology stay, because they cannot be worked out again from the tree.
void KernelModel::tree_edited()
{
    policies_known_ = false;
}

// Builds the list on first use and keeps it until reset() or tree_edited(). The reference, and
// pointers from policy_of(), are valid only until the next rebuild. CPUs going on or offline need
// no rebuild, since membership does not depend on their state.
const std::vector<KernelModel::Policy> &KernelModel::policies(const SysfsTree &tree) const
{
    if (policies_known_) {
        return policies_;
    }
    // A policy is the directory that cpuN/cpufreq leads to (a link to cpufreq/policyM on current
    // kernels); its CPUs are those leading there and those its related_cpus names.
    policies_.clear();
    for (int cpu : board_cpus(tree)) {
        Resolved where = tree.resolve(cpu_path(cpu) + "/cpufreq", true);
        if (where.error != 0 || where.node->type != NodeType::directory) {
            continue;
        }
        std::string dir = where.path();
        // CPUs that lead to the same directory share one entry, so cpu0 and cpu1 both linked to
        // policy0 give a single policy with CPUs 0 and 1.
        auto known = std::find_if(policies_.begin(), policies_.end(), [&](const Policy &p) { return p.dir == dir; });
        if (known == policies_.end()) {
            policies_.push_back({dir, {}});
            known = policies_.end() - 1;
        }
        known->cpus.push_back(cpu);
    }
    for (Policy &policy : policies_) {
        if (const Node *related = tree.find(policy.dir + "/related_cpus");
            related != nullptr && related->type == NodeType::file) {
            for (int cpu : parse_cpu_words(related->text)) {
                // related_cpus may name CPUs this board does not have; those are left out, because
                // cpu_online() would report a CPU without an online node as online and keep the
                // policy active.
                if (const Node *dir = tree.find(cpu_path(cpu)); dir != nullptr && dir->type == NodeType::directory) {
                    policy.cpus.push_back(cpu);
                }
            }
        }
        std::sort(policy.cpus.begin(), policy.cpus.end());
        // A CPU is often found both by its link and in related_cpus; unique() removes only
        // adjacent duplicates, hence the sort before it.
        policy.cpus.erase(std::unique(policy.cpus.begin(), policy.cpus.end()), policy.cpus.end());
    }
    policies_known_ = true;
    return policies_;
}

// Finds the policy whose directory holds path, or nullptr. The match is on text, so a path must
// use the resolved directory and not a cpuN/cpufreq link. The test for '/' keeps policy1 from
// claiming files of policy10, and the directory itself does not match.
const KernelModel::Policy *KernelModel::policy_of(const SysfsTree &tree, const std::string &path) const
{
    for (const Policy &policy : policies(tree)) {
        if (path.size() > policy.dir.size() && path.compare(0, policy.dir.size(), policy.dir) == 0 &&
            path[policy.dir.size()] == '/') {
            return &policy;
        }
    }
    return nullptr;
}

bool KernelModel::policy_inactive(const SysfsTree &tree, const Policy &policy)
{
    return std::none_of(policy.cpus.begin(), policy.cpus.end(), [&](int cpu) { return cpu_online(tree, cpu); });
}

int KernelModel::read_error(const SysfsTree &tree, const std::string &path) const
{
    // The policy's attributes are shown only while one of its CPUs is online.
    const Policy *policy = policy_of(tree, path);
    if (policy != nullptr && policy_inactive(tree, *policy)) {
        return EBUSY;
    }
    if (const Node *node = tree.find(path);
        policy != nullptr && is_trans_table(path) && node != nullptr && node->text.size() >= kPageSize - 1) {
        return EFBIG;
    }
    return 0;
}

StoreResult KernelModel::store(SysfsTree &tree, const std::string &path, std::string_view bytes, bool refuse_inverted)
{
    StoreResult result;
    if (const Policy *policy = policy_of(tree, path); policy != nullptr && policy_inactive(tree, *policy)) {
        result.handled = true;
        result.error = EBUSY;
        return result;
    }
    if (int cpu = online_node_cpu(path); cpu >= 0) {
        result.handled = true;
        bool online = false;
        if (!parse_kernel_bool(as_c_string(bytes), &online)) {
            result.error = EINVAL;
            return result;
        }
        result.error = hotplug(tree, cpu, online, &result.shape_changed);
        return result;
    }
    if (const Policy *policy = policy_of(tree, path); policy != nullptr) {
        for (bool maximum : {false, true}) {
            if (path == policy->dir + (maximum ? "/scaling_max_freq" : "/scaling_min_freq")) {
                result.handled = true;
                result.error = store_limit(tree, *policy, maximum, bytes, refuse_inverted);
                return result;
            }
        }
    }
    if (is_idle_disable_node(path)) {
        result.handled = true;
        uint32_t value = 0;
        result.error = parse_kernel_uint(bytes, &value);
        if (result.error == 0) {
            replace_text(tree, path, value != 0 ? "1\n" : "0\n");
        }
        return result;
    }
    return result;
}

int KernelModel::store_limit(SysfsTree &tree, const Policy &policy, bool maximum, std::string_view text,
                             bool refuse_inverted)
{
    int32_t request = 0;
    if (!parse_frequency_request(text, &request)) {
        return EINVAL;
    }
    const std::string min_path = policy.dir + "/scaling_min_freq";
    const std::string max_path = policy.dir + "/scaling_max_freq";
    // Before frequency QoS, the store copied the policy, changed the one limit and refused the
    // copy when its minimum was above its maximum.
    if (uint32_t other = 0;
        refuse_inverted && read_number(tree, maximum ? min_path : max_path, &other) &&
        (maximum ? static_cast<uint32_t>(request) < other : static_cast<uint32_t>(request) > other)) {
        return EINVAL;
    }
    Limits &limits = limits_[policy.dir];
    // Requests start as what the board shows: the fixture's limits are the ones in force.
    auto current = [&](const std::string &path, const std::string &shown, int32_t *kept, int32_t fallback) {
        const Node *node = tree.find(path);
        if (node == nullptr || node->type != NodeType::file || (node->text == shown && !shown.empty())) {
            return;
        }
        if (!parse_frequency_request(node->text, kept)) {
            *kept = fallback;
        }
    };
    current(min_path, limits.min_shown, &limits.min_request, 0);
    current(max_path, limits.max_shown, &limits.max_request, INT32_MAX);
    (maximum ? limits.max_request : limits.min_request) = request;

    uint32_t min = static_cast<uint32_t>(limits.min_request);
    uint32_t max = static_cast<uint32_t>(limits.max_request);
    // The hardware range: the table's when the board lists one (cpuinfo_min_freq and
    // cpuinfo_max_freq are the table's ends on such a kernel), else cpuinfo's.
    const Node *listed = tree.find(policy.dir + "/scaling_available_frequencies");
    std::vector<uint32_t> table = listed != nullptr && listed->type == NodeType::file
                                      ? parse_frequency_table(listed->text)
                                      : std::vector<uint32_t>{};
    uint32_t low = 0;
    uint32_t high = 0;
    if (!table.empty()) {
        low = *std::min_element(table.begin(), table.end());
        high = *std::max_element(table.begin(), table.end());
    }
    bool ranged = !table.empty() || (read_number(tree, policy.dir + "/cpuinfo_min_freq", &low) &&
                                     read_number(tree, policy.dir + "/cpuinfo_max_freq", &high) && low <= high);
    if (ranged) {
        verify_within_limits(low, high, &min, &max);
    } else if (min > max) {
        min = max;
    }
    // cpufreq_frequency_table_verify(): a window that holds no listed frequency opens up to the
    // next listed one above it.
    if (!table.empty() && std::none_of(table.begin(), table.end(), [&](uint32_t f) { return f >= min && f <= max; })) {
        uint32_t next_larger = UINT32_MAX;
        for (uint32_t freq : table) {
            if (freq > max && freq < next_larger) {
                next_larger = freq;
            }
        }
        max = next_larger;
        verify_within_limits(low, high, &min, &max);
    }
    limits.min_shown = shown_frequency(min);
    limits.max_shown = shown_frequency(max);
    replace_text(tree, min_path, limits.min_shown);
    replace_text(tree, max_path, limits.max_shown);
    follow_limits(tree, policy, table, min, max);
    return 0;
}

void KernelModel::follow_limits(SysfsTree &tree, const Policy &policy, const std::vector<uint32_t> &table, uint32_t min,
                                uint32_t max)
{
    const std::string total_path = policy.dir + "/stats/total_trans";
    const std::string cur_path = policy.dir + "/scaling_cur_freq";
    uint32_t total = 0;
    uint32_t cur = 0;
    if (!read_number(tree, total_path, &total) || !read_number(tree, cur_path, &cur)) {
        return;
    }
    uint32_t next = std::clamp(cur, min, max);
    if (next == cur) {
        return;
    }
    replace_text(tree, cur_path, shown_frequency(next));
    replace_text(tree, total_path, std::to_string(total + 1) + "\n");
    auto from = std::find(table.begin(), table.end(), cur);
    auto to = std::find(table.begin(), table.end(), next);
    if (from == table.end() || to == table.end()) {
        return;
    }
    std::vector<uint64_t> &counts = transitions_[policy.dir];
    counts.resize(table.size() * table.size());
    counts[static_cast<size_t>(from - table.begin()) * table.size() + static_cast<size_t>(to - table.begin())] += 1;
    replace_text(tree, policy.dir + "/stats/trans_table", trans_table_text(table, counts));
}

// Takes a CPU up or down and returns 0 or an errno. *shape_changed is set only when a topology
// directory leaves or returns, not for changes of text.
int KernelModel::hotplug(SysfsTree &tree, int cpu, bool online, bool *shape_changed)
{
    *shape_changed = false;
    Node *dir = tree.find(cpu_path(cpu));
    if (dir == nullptr || dir->type != NodeType::directory) {
        return ENOENT;
    }
    std::string online_path = cpu_path(cpu) + "/online";
    const Node *online_node = tree.find(online_path);
    if (!online && (online_node == nullptr || online_node->type != NodeType::file)) {
        // The kernel gives a CPU that cannot be unplugged no online node at all.
        return EPERM;
    }
    // Already in the wanted state: the text is only normalized, for example "Y" to "1", while
    // topology and masks stay as they are.
    if (cpu_online(tree, cpu) == online) {
        replace_text(tree, online_path, online ? "1\n" : "0\n");
        return 0;
    }
    if (!online) {
        std::vector<int> cpus = board_cpus(tree);
        // The CPU being taken down is itself still online here, so a count of 1 means it is the
        // last one.
        if (std::count_if(cpus.begin(), cpus.end(), [&](int other) { return cpu_online(tree, other); }) <= 1) {
            return EBUSY;
        }
        auto topology = dir->children.extract("topology");
        if (!topology.empty()) {
            parked_topology_[cpu] = std::move(topology.mapped());
            *shape_changed = true;
        }
    } else {
        auto parked = parked_topology_.find(cpu);
        if (parked != parked_topology_.end()) {
            // A topology directory that has appeared in the meantime is kept, and the parked one
            // is dropped.
            if (dir->children.count("topology") == 0) {
                dir->children.emplace("topology", std::move(parked->second));
                *shape_changed = true;
            }
            parked_topology_.erase(parked);
        }
    }
    // The online file has to change before the masks are rebuilt, because update_cpu_masks()
    // learns each CPU's state from that file through cpu_online().
    replace_text(tree, online_path, online ? "1\n" : "0\n");
    update_cpu_masks(tree);
    return 0;
}

void KernelModel::update_cpu_masks(SysfsTree &tree)
{
    std::vector<int> online;
    std::vector<int> offline;
    for (int cpu : board_cpus(tree)) {
        (cpu_online(tree, cpu) ? online : offline).push_back(cpu);
    }
    // With CPUs 0 to 3 and CPU 2 down, online reads "0-1,3" and offline "2"; with none down,
    // offline is an empty line.
    replace_text(tree, std::string(kCpuDir) + "/online", cpu_list_text(online));
    replace_text(tree, std::string(kCpuDir) + "/offline", cpu_list_text(offline));
    // affected_cpus lists the policy's online CPUs; the kernel stops showing it once none is left.
    for (const Policy &policy : policies(tree)) {
        std::string text;
        for (int cpu : policy.cpus) {
            if (cpu_online(tree, cpu)) {
                text += (text.empty() ? "" : " ") + std::to_string(cpu);
            }
        }
        // The old text then stays in the tree, but read_error() answers EBUSY for it as long as
        // the policy has no online CPU.
        if (!text.empty()) {
            replace_text(tree, policy.dir + "/affected_cpus", text + "\n");
        }
    }
}

} // namespace rig

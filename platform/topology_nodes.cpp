// The readers of a CPU's topology nodes: package id, sibling list, cluster id and cluster list, and
// the online node that tells an offline CPU from a broken tree.
#include "platform/topology_nodes.h"

#include "base/node.h"
#include "base/path_size.h"
#include "cohprobe_log.h"
#include "securec.h"

#include <unistd.h>

#include <climits>

namespace {

constexpr char log_unit[] = "platform";

using cohprobe::kKeptPathSize;

// Every value a topology node holds fits with room to spare; one byte stays for the terminator.
constexpr size_t kValueBytes = 128;

// Results of the list parse: a range "first-last", or a single CPU.
constexpr int kRangeParsed = 2;
constexpr int kSingleParsed = 1;

// The kernel prints CPU lists as ranges ("0-3") or single CPUs ("7", "0,2"); a cluster is one
// contiguous range, so only the first entry counts. Returns the result of the last parse tried:
// kRangeParsed, kSingleParsed, or anything else when neither form parsed.
int first_cpu_range(const char *value, int32_t &core_start, int32_t &core_num)
{
    int32_t first = 0;
    int32_t last = 0;
    if (sscanf_s(value, "%d-%d", &first, &last) == kRangeParsed) {
        core_start = first;
        core_num = static_cast<int32_t>(static_cast<int64_t>(last) - first + 1);
        return kRangeParsed;
    }
    int ret = sscanf_s(value, "%d", &first);
    if (ret == kSingleParsed) {
        core_start = first;
        core_num = 1;
    }
    return ret;
}

// Beyond any CPU number; a longer run of digits is cut to it.
constexpr int64_t kNumberCap = int64_t{1} << 40;
constexpr int64_t kNoClusterId = -1;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number at text, optionally negative; advances text past it. false when none is there.
bool take_number(const char *&text, int64_t &number)
{
    const char *at = text;
    bool negative = *at == '-';
    if (negative) {
        ++at;
    }
    if (!is_digit(*at)) {
        return false;
    }
    int64_t value = 0;
    for (; is_digit(*at); ++at) {
        value = value * 10 + (*at - '0');
        value = value > kNumberCap ? kNumberCap : value;
    }
    number = negative ? -value : value;
    text = at;
    return true;
}

int32_t clamped(int64_t value)
{
    return static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : (value > INT32_MAX ? INT32_MAX : value));
}

bool parsed_a_list(int ret)
{
    return ret == kRangeParsed || ret == kSingleParsed;
}

// The node's text, terminated, into value; false when it cannot be read or is empty (the node
// read has reported why it could not be read).
bool read_value(const char *path, char (&value)[kValueBytes])
{
    int32_t bytes = -1;
    return cohprobe::read_node_error(path, value, sizeof(value) - 1, bytes) == 0 && bytes > 0;
}

// read_value with the report of a node that gave nothing, under the caller's tag.
bool read_reported(const char *tag, const char *path, char (&value)[kValueBytes])
{
    if (!read_value(path, value)) {
        COHPROBE_REPORT(tag, "[%s]Failed to read_file:%s\n", tag, path);
        return false;
    }
    return true;
}

// One decimal number at value; false after a report under the caller's tag, number untouched.
bool parse_reported(const char *tag, const char *value, int32_t &number)
{
    int32_t parsed = 0;
    int ret = sscanf_s(value, "%d", &parsed);
    if (ret != 1) {
        COHPROBE_REPORT(tag, "[%s]sscanf_s err, ret = %d\n", tag, ret);
        return false;
    }
    number = parsed;
    return true;
}

} // namespace

namespace cohprobe {

int32_t read_number_node(const char *tag, const char *path, int32_t &number)
{
    char value[kValueBytes] = {};
    return read_reported(tag, path, value) && parse_reported(tag, value, number) ? 0 : -1;
}

bool first_cpu_run(const char *text, int32_t &core_start, int32_t &core_num)
{
    while (*text == ' ') {
        ++text;
    }
    int64_t first = 0;
    if (!take_number(text, first)) {
        return false;
    }
    int64_t last = first;
    if (*text == '-') {
        ++text;
        if (!take_number(text, last)) {
            return false;
        }
    } else {
        for (;;) {
            const char *next = text;
            while (*next == ' ' || *next == ',') {
                ++next;
            }
            int64_t number = 0;
            if (next == text || !take_number(next, number) || number != last + 1 || *next == '-') {
                break;
            }
            last = number;
            text = next;
        }
    }
    core_start = clamped(first);
    core_num = clamped(last - first + 1);
    return true;
}

int32_t check_list_holds_cpu(const char *tag, const char *path, int32_t cpu, int32_t core_start, int32_t core_num)
{
    const int64_t last = static_cast<int64_t>(core_start) + core_num - 1;
    // A range outside the CPUs a process can be pinned to would put a pair on a CPU that does not
    // exist (the kernel's -1 included).
    if (core_start < 0 || last >= kCpuNumberBound) {
        COHPROBE_REPORT(tag, "[%s]first range from %d to %lld out of the cpu numbers, cpuid:%d:%s\n", tag,
                        static_cast<int>(core_start), static_cast<long long>(last), static_cast<int>(cpu), path);
        return -1;
    }
    // Every CPU is in its own cluster: a list that leaves the CPU out describes some other CPU,
    // and the clusters built from it would leave CPUs untested.
    if (cpu < core_start || cpu > last) {
        COHPROBE_REPORT(tag, "[%s]first range from %d to %lld does not hold cpuid:%d:%s\n", tag,
                        static_cast<int>(core_start), static_cast<long long>(last), static_cast<int>(cpu), path);
        return -1;
    }
    return 0;
}

int32_t read_cpu_list_node(const char *tag, const char *path, int32_t cpu, int32_t &core_start, int32_t &core_num)
{
    char value[kValueBytes] = {};
    if (!read_reported(tag, path, value)) {
        return -1;
    }
    int32_t start = 0;
    int32_t num = 0;
    int ret = first_cpu_range(value, start, num);
    if (!parsed_a_list(ret)) {
        COHPROBE_REPORT(tag, "[%s]sscanf_s err, ret = %d\n", tag, ret);
        return -1;
    }
    if (check_list_holds_cpu(tag, path, cpu, start, num) != 0) {
        return -1;
    }
    core_start = start;
    core_num = num;
    return 0;
}

int32_t read_cluster_id_node(const char *tag, const char *path, int32_t &id)
{
    char value[kValueBytes] = {};
    int32_t parsed = 0;
    if (!read_reported(tag, path, value) || !parse_reported(tag, value, parsed)) {
        return -1;
    }
    // The C library's conversion of a number that does not fit is its own (glibc and musl both
    // give -1 for some), and -1 would pass for a CPU without a cluster: the digits decide.
    const char *text = value;
    while (*text == ' ' || *text == '\t' || *text == '\n') {
        ++text;
    }
    int64_t number = 0;
    if (*text == '+') {
        ++text;
    }
    if (!take_number(text, number) || number < kNoClusterId || number > INT32_MAX) {
        COHPROBE_REPORT(tag, "[%s]cluster id out of range:%s\n", tag, path);
        return -1;
    }
    id = parsed;
    return 0;
}

policy_nodes read_policy_cpus(const char *tag, int32_t cpu, char (&path)[kKeptPathSize], int32_t &core_start,
                              int32_t &core_num)
{
    int ret =
        snprintf_s(path, sizeof(path), sizeof(path) - 1, "/sys/devices/system/cpu/cpu%d/cpufreq/related_cpus", cpu);
    if (ret < 0) {
        COHPROBE_REPORT(tag, "[%s]snprintf err = %d\n", tag, ret);
        return policy_nodes::failed;
    }
    // A kernel without cpufreq, or a CPU that no cpufreq driver covers, has no policy.
    if (access(path, F_OK) != 0) {
        return policy_nodes::absent;
    }
    char value[kValueBytes] = {};
    if (!read_reported(tag, path, value)) {
        return policy_nodes::failed;
    }
    int32_t start = 0;
    int32_t num = 0;
    if (!first_cpu_run(value, start, num)) {
        COHPROBE_REPORT(tag, "[%s]no cpu list:%s\n", tag, path);
        return policy_nodes::failed;
    }
    if (check_list_holds_cpu(tag, path, cpu, start, num) != 0) {
        return policy_nodes::failed;
    }
    core_start = start;
    core_num = num;
    return policy_nodes::present;
}

int32_t get_cluster_id(int32_t cpu, int32_t &cluster_id)
{
    static constexpr char tag[] = "get_cluster_id";
    char path[kKeptPathSize] = {};
    int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1,
                         "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
    if (ret < 0) {
        COHPROBE_REPORT(tag, "[%s]snprintf err = %d\n", tag, ret);
        return -1;
    }
    return read_number_node(tag, path, cluster_id);
}

int32_t get_core_info(int32_t cpu, int32_t &core_start, int32_t &core_num)
{
    static constexpr char tag[] = "get_core_info";
    char path[kKeptPathSize] = {};
    int ret = snprintf_s(path, sizeof(path), sizeof(path) - 1,
                         "/sys/devices/system/cpu/cpu%d/topology/core_siblings_list", cpu);
    if (ret < 0) {
        COHPROBE_REPORT(tag, "[%d]snprintf err = %d\n", __LINE__, ret);
        return -1;
    }
    char value[kValueBytes] = {};
    if (!read_reported(tag, path, value)) {
        return -1;
    }
    ret = first_cpu_range(value, core_start, core_num);
    if (parsed_a_list(ret)) {
        return 0;
    }
    COHPROBE_REPORT(tag, "[%d]sscanf_s err, ret = %d\n", __LINE__, ret);
    return -1;
}

cluster_nodes find_cluster_nodes(const char *tag, int32_t cpu, cluster_node_paths &paths)
{
    int ret = snprintf_s(paths.id, sizeof(paths.id), sizeof(paths.id) - 1,
                         "/sys/devices/system/cpu/cpu%d/topology/cluster_id", cpu);
    int list_ret = snprintf_s(paths.cpus, sizeof(paths.cpus), sizeof(paths.cpus) - 1,
                              "/sys/devices/system/cpu/cpu%d/topology/cluster_cpus_list", cpu);
    if (ret < 0 || list_ret < 0) {
        COHPROBE_REPORT(tag, "[%s]snprintf err = %d\n", tag, ret < 0 ? ret : list_ret);
        return cluster_nodes::failed;
    }
    // Kernels before 5.16 have neither attribute: the package id is all they say of a cluster.
    const bool id = access(paths.id, F_OK) == 0;
    const bool cpus = access(paths.cpus, F_OK) == 0;
    if (id && cpus) {
        return cluster_nodes::present;
    }
    return id || cpus ? cluster_nodes::partial : cluster_nodes::absent;
}

bool cpu_reads_offline(int32_t cpu)
{
    char path[kKeptPathSize] = {};
    if (snprintf_s(path, sizeof(path), sizeof(path) - 1, "/sys/devices/system/cpu/cpu%d/online", cpu) < 0) {
        return false;
    }
    // The boot CPU often cannot be taken offline and then has no online node at all.
    if (access(path, F_OK) != 0) {
        return false;
    }
    char value[kValueBytes] = {};
    int32_t state = 1;
    return read_value(path, value) && sscanf_s(value, "%d", &state) == 1 && state == 0;
}

} // namespace cohprobe

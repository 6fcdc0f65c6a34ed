// The readers of a CPU's topology nodes: package id, sibling list, cluster id and cluster list, and
// the online node that tells an offline CPU from a broken tree.
#include "platform/topology_nodes.h"

#include "base/node.h"
#include "base/path_size.h"
#include "cohprobe_log.h"
#include "securec.h"

#include <unistd.h>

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

} // namespace

namespace cohprobe {

int32_t read_number_node(const char *tag, const char *path, int32_t &number)
{
    char value[kValueBytes] = {};
    if (!read_value(path, value)) {
        COHPROBE_REPORT(tag, "[%s]Failed to read_file:%s\n", tag, path);
        return -1;
    }
    int32_t parsed = 0;
    int ret = sscanf_s(value, "%d", &parsed);
    if (ret != 1) {
        COHPROBE_REPORT(tag, "[%s]sscanf_s err, ret = %d\n", tag, ret);
        return -1;
    }
    number = parsed;
    return 0;
}

int32_t read_cpu_list_node(const char *tag, const char *path, int32_t &core_start, int32_t &core_num)
{
    char value[kValueBytes] = {};
    if (!read_value(path, value)) {
        COHPROBE_REPORT(tag, "[%s]Failed to read_file:%s\n", tag, path);
        return -1;
    }
    int ret = first_cpu_range(value, core_start, core_num);
    if (!parsed_a_list(ret)) {
        COHPROBE_REPORT(tag, "[%s]sscanf_s err, ret = %d\n", tag, ret);
        return -1;
    }
    return 0;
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
    if (!read_value(path, value)) {
        COHPROBE_REPORT(tag, "[%s]Failed to read_file:%s\n", tag, path);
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
    if (access(paths.id, F_OK) != 0 || access(paths.cpus, F_OK) != 0) {
        return cluster_nodes::absent;
    }
    return cluster_nodes::present;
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

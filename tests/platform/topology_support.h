// What the topology tests share: the record as a comparable value, a guard that puts the process's
// record back, small per-case CPU trees for the emulated sysfs, and a way to run the once-per-process
// discovery in a child of its own.
#ifndef COHPROBE_TESTS_PLATFORM_TOPOLOGY_SUPPORT_H
#define COHPROBE_TESTS_PLATFORM_TOPOLOGY_SUPPORT_H

#include "cohprobe.h"
#include "common/checked_child.h"
#include "common/stdout_capture.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Field by field: the record has padding behind has_cluster.
inline bool operator==(const cpu_topo_config &a, const cpu_topo_config &b)
{
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        if (a.has_cluster[i] != b.has_cluster[i] || a.coreid_start[i] != b.coreid_start[i] ||
            a.core_num[i] != b.core_num[i]) {
            return false;
        }
    }
    for (int i = 0; i < COHPROBE_PAIR_SLOTS; ++i) {
        if (a.cci_pair_x[i] != b.cci_pair_x[i] || a.cci_pair_y[i] != b.cci_pair_y[i]) {
            return false;
        }
    }
    return a.cci_pair_num == b.cci_pair_num;
}

inline void PrintTo(const cpu_topo_config &r, std::ostream *os)
{
    *os << "{has " << int(r.has_cluster[0]) << int(r.has_cluster[1]) << int(r.has_cluster[2]) << ", start "
        << r.coreid_start[0] << "," << r.coreid_start[1] << "," << r.coreid_start[2] << ", num " << r.core_num[0] << ","
        << r.core_num[1] << "," << r.core_num[2] << ", pairs " << r.cci_pair_num << ": (" << r.cci_pair_x[0] << ","
        << r.cci_pair_y[0] << ") (" << r.cci_pair_x[1] << "," << r.cci_pair_y[1] << ") (" << r.cci_pair_x[2] << ","
        << r.cci_pair_y[2] << ")}";
}

namespace topology_test {

// The value a host sees before any discovery: 0-3, 4-6, 7 and the pairs (0,3) (1,4) (2,5).
constexpr cpu_topo_config kBuiltIn = {
    {1, 1, 1}, {0, 4, 7}, {4, 3, 1}, 3, {0, 1, 2}, {3, 4, 5},
};

// An output value no call under test writes: one still holding it was left alone.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

// One cluster slot as (has_cluster, coreid_start, core_num).
struct slot {
    uint8_t has;
    uint32_t start;
    uint32_t num;
};

// A record with the given cluster part and the built-in pair part.
inline cpu_topo_config with_clusters(slot little, slot mid, slot big)
{
    cpu_topo_config record = kBuiltIn;
    const slot slots[] = {little, mid, big};
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        record.has_cluster[i] = slots[i].has;
        record.coreid_start[i] = slots[i].start;
        record.core_num[i] = slots[i].num;
    }
    return record;
}

// Puts the process-wide topology state back after a test that changes it.
class RecordGuard {
public:
    RecordGuard() : record_(g_cpu_topo_config), kel_flag_(g_kel_flag), index_(g_index) {}
    ~RecordGuard()
    {
        g_cpu_topo_config = record_;
        g_kel_flag = kel_flag_;
        g_index = index_;
    }
    RecordGuard(const RecordGuard &) = delete;
    RecordGuard &operator=(const RecordGuard &) = delete;

private:
    cpu_topo_config record_;
    int32_t kel_flag_;
    int32_t index_;
};

// Normalises report lines for comparison: the source line becomes '#', and a third bracket that
// repeats the source line becomes '=' (anything else in it is kept, so a wrong repeat shows).
inline std::string normalised(const std::string &text)
{
    std::string out;
    for (const std::string &line : cohprobe_test::split_lines(text)) {
        std::string kept = line;
        static const std::string prefix = "[L2Cache][E][";
        if (kept.rfind(prefix, 0) == 0) {
            size_t tag_end = kept.find("][", prefix.size());
            size_t line_end = tag_end == std::string::npos ? std::string::npos : kept.find(']', tag_end + 2);
            if (line_end != std::string::npos && line_end + 1 < kept.size() && kept[line_end + 1] == '[') {
                std::string source_line = kept.substr(tag_end + 2, line_end - tag_end - 2);
                size_t third_end = kept.find(']', line_end + 2);
                if (third_end != std::string::npos &&
                    kept.substr(line_end + 2, third_end - line_end - 2) == source_line) {
                    kept.replace(line_end + 2, third_end - line_end - 2, "=");
                }
            }
        }
        out += cohprobe_test::without_line_numbers(kept) + "\n";
    }
    return out;
}

// Runs call, which must fail: it returns -1 and prints expected, as normalised gives it.
inline void expect_fails_with(const std::function<int32_t()> &call, const std::string &expected)
{
    int32_t result = 0;
    EXPECT_EQ(normalised(cohprobe_test::capture_stdout([&] { result = call(); })), expected);
    EXPECT_EQ(result, -1);
}

// The lines print_topo_and_cci_info gives for a record, source lines as '#'.
inline std::string printed_record(const cpu_topo_config &r)
{
    std::string out;
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        out += "[L2Cache][E][print_topo_and_cci_info][#]g_cpu_topo_config, index:" + std::to_string(i) +
               ", has_cluster:" + std::to_string(r.has_cluster[i]) +
               ", coreid_start:" + std::to_string(r.coreid_start[i]) + ", core_num:" + std::to_string(r.core_num[i]) +
               "\n";
    }
    for (uint32_t i = 0; i < r.cci_pair_num && i < COHPROBE_PAIR_SLOTS; ++i) {
        out += "[L2Cache][E][print_topo_and_cci_info][#]g_cpu_topo_config, index:" + std::to_string(i) +
               ", cci_pair_x:" + std::to_string(r.cci_pair_x[i]) + ", cci_pair_y:" + std::to_string(r.cci_pair_y[i]) +
               "\n";
    }
    return out;
}

// One CPU directory of a tree; a null text leaves that file out.
struct cpu_node {
    int cpu;
    const char *package_id;
    const char *siblings;
    const char *cluster_id = nullptr;
    const char *cluster_cpus = nullptr;
    // The CPUs of the CPU's cpufreq policy as the kernel lists them ("4 5 6 "); empty: no policy.
    std::string related_cpus = {};
};

// CPUs first to last in one package, all with the same sibling list.
inline std::vector<cpu_node> package(int first, int last, const char *package_id, const char *siblings)
{
    std::vector<cpu_node> cpus;
    for (int cpu = first; cpu <= last; ++cpu) {
        cpus.push_back({cpu, package_id, siblings});
    }
    return cpus;
}

// CPUs first to last of one cluster inside a package, as kernels since 6.0 list them: the package's
// sibling list, and the cluster's id and CPU list.
inline std::vector<cpu_node> cluster(int first, int last, const char *package_id, const char *siblings,
                                     const char *cluster_id, const char *cluster_cpus)
{
    std::vector<cpu_node> cpus;
    for (int cpu = first; cpu <= last; ++cpu) {
        cpus.push_back({cpu, package_id, siblings, cluster_id, cluster_cpus});
    }
    return cpus;
}

inline std::vector<cpu_node> operator+(std::vector<cpu_node> a, const std::vector<cpu_node> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// cpus with cpufreq policies of the CPUs first to last of each range, listed one by one with a blank
// after each, as the kernel prints related_cpus.
inline std::vector<cpu_node> with_policies(std::vector<cpu_node> cpus, const std::vector<std::pair<int, int>> &ranges)
{
    for (const auto &[first, last] : ranges) {
        std::string listed;
        for (int cpu = first; cpu <= last; ++cpu) {
            listed += std::to_string(cpu) + " ";
        }
        for (cpu_node &node : cpus) {
            if (node.cpu >= first && node.cpu <= last) {
                node.related_cpus = listed + "\n";
            }
        }
    }
    return cpus;
}

// A sysfs root holding only the CPU topology files of cpus, written to a fresh directory; the
// directory goes away with the object.
class cpu_tree {
public:
    explicit cpu_tree(const std::vector<cpu_node> &cpus)
    {
        char name[] = "/tmp/cohprobe-topology-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            std::abort();
        }
        root_ = name;
        std::filesystem::create_directories(root_ / "devices/system/cpu");
        for (const cpu_node &node : cpus) {
            std::filesystem::path topology =
                root_ / "devices/system/cpu" / ("cpu" + std::to_string(node.cpu)) / "topology";
            std::filesystem::create_directories(topology);
            const std::pair<const char *, const char *> files[] = {
                {"physical_package_id", node.package_id},
                {"core_siblings_list", node.siblings},
                {"cluster_id", node.cluster_id},
                {"cluster_cpus_list", node.cluster_cpus},
            };
            for (const auto &[file, text] : files) {
                if (text != nullptr) {
                    std::ofstream(topology / file) << text;
                }
            }
            if (!node.related_cpus.empty()) {
                std::filesystem::path cpufreq = topology.parent_path() / "cpufreq";
                std::filesystem::create_directories(cpufreq);
                std::ofstream(cpufreq / "related_cpus") << node.related_cpus;
            }
        }
    }
    ~cpu_tree() { std::filesystem::remove_all(root_); }
    cpu_tree(const cpu_tree &) = delete;
    cpu_tree &operator=(const cpu_tree &) = delete;

    std::string path() const { return root_.string(); }

private:
    std::filesystem::path root_;
};

// Bytes a child sends back to its parent, read back in the order they were put.
class wire {
public:
    template <typename T> void put(const T &value) { data_.append(reinterpret_cast<const char *>(&value), sizeof(T)); }
    void put_text(const std::string &text)
    {
        put(text.size());
        data_ += text;
    }
    template <typename T> T get()
    {
        T value{};
        if (at_ + sizeof(T) <= data_.size()) {
            memcpy(&value, data_.data() + at_, sizeof(T));
        }
        at_ += sizeof(T);
        return value;
    }
    std::string get_text()
    {
        size_t size = get<size_t>();
        std::string text = at_ <= data_.size() ? data_.substr(at_, size) : std::string();
        at_ += size;
        return text;
    }
    bool complete() const { return at_ == data_.size(); }
    std::string &data() { return data_; }

private:
    std::string data_;
    size_t at_ = 0;
};

// Runs body in a forked child, which has its own copy of every global of the library (the record,
// the once-per-process flag), and returns what body put on the wire. pid receives the child's
// process id.
template <typename Body> wire in_child(Body body, pid_t *pid = nullptr)
{
    wire received;
    cohprobe_test::child_bytes child = cohprobe_test::checked_child([&] {
        wire sent;
        body(sent);
        return sent.data();
    });
    if (!child.failure.empty()) {
        return received;
    }
    received.data() = child.data;
    if (pid != nullptr) {
        *pid = child.pid;
    }
    return received;
}

// ---- shared by the topology test files ---------------------------------------------------------

inline std::string topology_node_path(int cpu, const char *node)
{
    return std::string("/sys/devices/system/cpu/cpu") + std::to_string(cpu) + "/topology/" + node;
}

inline std::string package_id_path(int cpu)
{
    return topology_node_path(cpu, "physical_package_id");
}

inline std::string siblings_path(int cpu)
{
    return topology_node_path(cpu, "core_siblings_list");
}

// record with the given pairs; pair slots not given keep their values.
inline cpu_topo_config with_pairs(cpu_topo_config record, const std::vector<std::pair<uint32_t, uint32_t>> &pairs)
{
    record.cci_pair_num = static_cast<uint32_t>(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        record.cci_pair_x[i] = pairs[i].first;
        record.cci_pair_y[i] = pairs[i].second;
    }
    return record;
}

// A record with the given clusters and pairs; pair slots not given keep the built-in values, as
// discovery leaves them.
inline cpu_topo_config discovered(slot little, slot mid, slot big,
                                  const std::vector<std::pair<uint32_t, uint32_t>> &pairs)
{
    return with_pairs(with_clusters(little, mid, big), pairs);
}

// Discovery's line that names the rule that gave the clusters ("cluster_id: 3"), as normalised
// gives it.
inline std::string rule_line(const std::string &rule)
{
    return "[L2Cache][E][print_topo_and_cci_info][#]g_cpu_topo_config, clusters by " + rule + "\n";
}

// The rule line of a record whose clusters the packages gave.
inline std::string package_rule_line(const cpu_topo_config &r)
{
    int present = 0;
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        present += r.has_cluster[i];
    }
    return rule_line("physical_package_id: " + std::to_string(present));
}

// One report line as normalised gives it.
inline std::string line(const std::string &tag, const std::string &message)
{
    return "[L2Cache][E][" + tag + "][#]" + message + "\n";
}

// Sets the node at path to text; a null text removes the node.
inline void set_or_remove(const std::string &path, const char *text)
{
    if (text == nullptr) {
        ASSERT_TRUE(rig::remove_node(path)) << rig::last_error();
    } else {
        ASSERT_TRUE(rig::set_node(path, text)) << rig::last_error();
    }
}

} // namespace topology_test

// The steps of discovery called directly, on the 4 + 3 + 1 board; the record is put back after each.
class TopologyStepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)rig::require_inside_or_die();
        ASSERT_TRUE(rig::load_fixture("phone_4_3_1")) << rig::last_error();
    }
    void TearDown() override { (void)rig::load_fixture("phone_4_3_1"); }
    topology_test::RecordGuard guard_;
};

#endif

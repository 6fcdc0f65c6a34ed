// What the frequency, idle and power tests and the guardian tests share: the board's lists, the
// expected node writes, and a fixture that puts the process-wide state back after every test.
#ifndef COHPROBE_TESTS_COMMON_DVFS_TEST_SUPPORT_H
#define COHPROBE_TESTS_COMMON_DVFS_TEST_SUPPORT_H

#include "cohprobe.h"
#include "common/checked_child.h"
#include "common/child_process.h"
#include "common/stdout_capture.h"
#include "common/sysfs_paths.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace dvfs_test {

constexpr char kBoard[] = "phone_4_3_1";
// The record of a run's changes, in the rig's own /run.
constexpr char kChangeRecord[] = COHPROBE_STATE_DIR "/changed-nodes";
// Settle time after every lock, in the journal's unit.
constexpr int64_t kSettleNs = 200'000'000;

// The built-in 4 + 3 + 1 topology: clusters 0-3, 4-6, 7.
inline const cpu_topo_config kDefaultTopology = {
    {1, 1, 1}, {0, 4, 7}, {4, 3, 1}, 3, {0, 1, 2}, {3, 4, 5},
};

using cohprobe_test::cpufreq_node;
using cohprobe_test::devfreq_node;
using cohprobe_test::idle_node;
using cohprobe_test::online_node;
using cohprobe_test::resolved;

// A CPU's cpufreq node as the library names it in its lines: through the CPU's link, unresolved.
inline std::string cpufreq_path(int cpu, const char *node)
{
    return "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/" + node;
}

// One write as the journal records it.
struct Write {
    std::string path;
    std::string bytes;
    bool operator==(const Write &other) const { return path == other.path && bytes == other.bytes; }
};

inline std::ostream &operator<<(std::ostream &out, const Write &write)
{
    return out << write.path << " <- \"" << write.bytes << "\"";
}

inline std::vector<Write> writes_of(const std::vector<rig::JournalEntry> &journal)
{
    std::vector<Write> writes;
    for (const auto &entry : journal) {
        writes.push_back({entry.path, entry.bytes});
    }
    return writes;
}

inline std::vector<Write> journal_writes()
{
    return writes_of(rig::journal());
}

inline void append(std::vector<Write> &to, const std::vector<Write> &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// The three writes of a frequency window: maximum, minimum, maximum.
enum class Backend { cpufreq, devfreq };

inline std::vector<Write> window(Backend backend, int device, uint32_t low, uint32_t high)
{
    bool cpu = backend == Backend::cpufreq;
    std::string max = cpu ? cpufreq_node(device, "scaling_max_freq") : devfreq_node(device, "max_freq");
    std::string min = cpu ? cpufreq_node(device, "scaling_min_freq") : devfreq_node(device, "min_freq");
    return {{max, std::to_string(high)}, {min, std::to_string(low)}, {max, std::to_string(high)}};
}

inline std::vector<Write> lock(Backend backend, int device, uint32_t freq)
{
    return window(backend, device, freq, freq);
}

// Idle states 0 to 2 of every core of the topology, in order.
inline std::vector<Write> idle_writes(const cpu_topo_config &topology, const char *flag)
{
    std::vector<Write> writes;
    for (int i = 0; i < COHPROBE_CLUSTER_SLOTS; ++i) {
        if (topology.has_cluster[i] == 0) {
            continue;
        }
        for (uint32_t cpu = topology.coreid_start[i]; cpu < topology.coreid_start[i] + topology.core_num[i]; ++cpu) {
            for (int state = 0; state < 3; ++state) {
                writes.push_back({idle_node(static_cast<int>(cpu), state), flag});
            }
        }
    }
    return writes;
}

// The frequency lists the tests give the board's three clusters: unsorted on purpose in the mid
// cluster, so that "lowest" and "highest" can only mean first and last listed.
struct ClusterList {
    int device;
    const char *text;
    uint32_t first;
    uint32_t last;
};

inline const ClusterList kCpufreqLists[COHPROBE_CLUSTER_SLOTS] = {
    {0, "300000 1000000 1804800 \n", 300000, 1804800},
    {4, "1574400 710400 2419200 \n", 1574400, 2419200},
    {7, "844800 2995200 \n", 844800, 2995200},
};

inline const ClusterList kDevfreqLists[COHPROBE_CLUSTER_SLOTS] = {
    {0, "533000 1133000 1690000\n", 533000, 1690000},
    {4, "633000 1344000 2112000\n", 633000, 2112000},
    {7, "700000 2600000\n", 700000, 2600000},
};

// The board whose devfreq devices count in Hz, and the first and last frequency that each of its
// devices lists (the lists stay as the board has them). The big cluster's top is above 2^31.
constexpr char kHzBoard[] = "phone_4_3_1_hz";
inline const ClusterList kHzDevfreqLists[COHPROBE_CLUSTER_SLOTS] = {
    {0, nullptr, 300000000, 1708800000},
    {4, nullptr, 710400000, 2131200000},
    {7, nullptr, 844800000, 2419200000},
};

// Lock k + 1 must start at least one settle time after lock k ended. Every lock is three writes.
inline void expect_locks_settled(const std::vector<rig::JournalEntry> &lock_entries)
{
    ASSERT_EQ(lock_entries.size() % 3, 0u);
    for (size_t next = 3; next < lock_entries.size(); next += 3) {
        int64_t gap = lock_entries[next].mono_ns - lock_entries[next - 1].mono_ns;
        EXPECT_GE(gap, kSettleNs) << "between lock " << next / 3 - 1 << " and lock " << next / 3;
    }
}

// A run of `seconds` whose passes are the journal entries from `first`, `pass_size` entries each,
// followed by `end_size` entries of its end (idle states on, restore). The run's start stamp lies
// between the entries `first - 1` (or `called_ns` when first is 0) and `first`. Checks, whatever
// the speed of the machine, that the end came only once the time had passed since the start and
// that no pass began after it; returns the number of whole passes (0 after a failed check).
inline size_t expect_whole_passes_until_the_time(const std::vector<rig::JournalEntry> &journal, size_t first,
                                                 size_t pass_size, size_t end_size, int seconds, int64_t called_ns)
{
    const int64_t limit_ns = seconds * 1'000'000'000LL;
    if (journal.size() < first + pass_size + end_size || (journal.size() - first - end_size) % pass_size != 0) {
        ADD_FAILURE() << journal.size() << " entries are not whole passes of " << pass_size << " and an end of "
                      << end_size;
        return 0;
    }
    const size_t passes = (journal.size() - first - end_size) / pass_size;
    const int64_t started_no_later = static_cast<int64_t>(journal[first].mono_ns);
    const int64_t started_no_earlier = first == 0 ? called_ns : static_cast<int64_t>(journal[first - 1].mono_ns);
    const int64_t end_ns = static_cast<int64_t>(journal[first + passes * pass_size].mono_ns);
    EXPECT_GE(end_ns - started_no_earlier, limit_ns) << "the end came before the run time had passed";
    // The clock is asked after each pass's last settle time; a pass that follows must have found
    // the time not yet over.
    for (size_t pass = 1; pass < passes; ++pass) {
        const int64_t asked_no_earlier =
            static_cast<int64_t>(journal[first + pass * pass_size - 1].mono_ns) + kSettleNs;
        EXPECT_LT(asked_no_earlier - started_no_later, limit_ns) << "pass " << pass + 1 << " began after the run time";
    }
    return passes;
}

// Entries whose path is one of paths, in journal order.
inline std::vector<rig::JournalEntry> entries_on(const std::vector<rig::JournalEntry> &journal,
                                                 const std::vector<std::string> &paths)
{
    std::vector<rig::JournalEntry> found;
    for (const auto &entry : journal) {
        for (const auto &path : paths) {
            if (entry.path == path) {
                found.push_back(entry);
                break;
            }
        }
    }
    return found;
}

// Runs body in a forked child, so that once-per-process state starts fresh and stays there, and
// hands back the values the child recorded. Standard output is shared with the parent, so a
// capture around the call sees the child's lines.
template <typename Body> std::vector<int32_t> run_in_child(Body body)
{
    cohprobe_test::child_bytes child = cohprobe_test::checked_child([&] {
        std::vector<int32_t> values = body();
        return std::string(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(int32_t));
    });
    if (!child.failure.empty()) {
        return {};
    }
    std::vector<int32_t> values(child.data.size() / sizeof(int32_t));
    memcpy(values.data(), child.data.data(), values.size() * sizeof(int32_t));
    return values;
}

// Every test starts on the 4 + 3 + 1 board with known lists and an empty journal, and puts the
// process-wide state (topology, g_index, DVFS flag) back when it ends.
class RigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)rig::require_inside_or_die();
        saved_topology_ = g_cpu_topo_config;
        saved_index_ = g_index;
        saved_flag_ = get_dvfs_flag();
        g_cpu_topo_config = kDefaultTopology;
        g_index = 0;
        set_dvfs_flag(0);
        ASSERT_TRUE(rig::load_fixture(kBoard));
        // The limits the policies have before a test are their lists' first and last entries, so
        // that a run's end, which puts back what it found, gives each cluster that window.
        for (const auto &list : kCpufreqLists) {
            ASSERT_TRUE(rig::set_node(cpufreq_node(list.device, "scaling_available_frequencies"), list.text));
            ASSERT_TRUE(
                rig::set_node(cpufreq_node(list.device, "scaling_min_freq"), std::to_string(list.first) + "\n"));
            ASSERT_TRUE(rig::set_node(cpufreq_node(list.device, "scaling_max_freq"), std::to_string(list.last) + "\n"));
        }
        for (const auto &list : kDevfreqLists) {
            ASSERT_TRUE(rig::set_node(devfreq_node(list.device, "available_frequencies"), list.text));
        }
        ASSERT_TRUE(rig::journal_clear());
        ASSERT_TRUE(rig::log_clear());
        // A record that an earlier test's run left (its end refused, or the run killed with its
        // guardian) belongs to that test's device.
        (void)unlink(kChangeRecord);
    }

    void TearDown() override
    {
        (void)unlink(kChangeRecord);
        (void)rig::clear_faults();
        g_cpu_topo_config = saved_topology_;
        g_index = saved_index_;
        set_dvfs_flag(saved_flag_);
    }

    cpu_topo_config saved_topology_ = {};
    int32_t saved_index_ = 0;
    int saved_flag_ = 0;
};

// For tests that start runs in processes of their own (the command, a host program): the test is
// the subreaper of everything they start, guardians included, and nothing may outlive a test.
class ProcessRigTest : public RigTest {
protected:
    void SetUp() override
    {
        RigTest::SetUp();
        cohprobe_test::become_subreaper();
    }

    void TearDown() override
    {
        std::string leftovers;
        EXPECT_TRUE(cohprobe_test::no_descendant_left(30, &leftovers)) << "processes outlived the run:\n" << leftovers;
        RigTest::TearDown();
    }
};

} // namespace dvfs_test

#endif

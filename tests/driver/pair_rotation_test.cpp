// Every CPU in a pair: cci_pressure_every_cpu, called by the host program, rotates its pairs in
// rounds beside the sweep. Watched through the probe's record of where every pair process pinned
// itself, the rotation's figures, the run's and the sweep's, and the write journal.
#include "common/child_process.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cohprobe.h"

using cohprobe_test::child_process;
using cohprobe_test::child_result;
using cohprobe_test::wait_child;
using cohprobe_test::wait_until;

using namespace driver_test;

namespace {

// Rounds of a few hundred milliseconds beside a sweep pass of 2.4 s, and the rounds still wanted
// for every CPU once the sweep is over.
constexpr int kRotationLimit = 120;

struct printed_rotation {
    fields run;      // the run's figures (get_cci_pressure_figures)
    fields sweep;    // and its sweep's
    fields rotation; // get_cci_rotation_figures, and each pair it holds
    std::vector<fields> pairs;
};

// The last line of a kind, or no fields.
fields last_of(std::map<std::string, std::vector<fields>> &printed, const std::string &kind)
{
    return printed[kind].empty() ? fields{} : printed[kind].back();
}

printed_rotation rotation_of(const std::string &output)
{
    std::map<std::string, std::vector<fields>> printed = printed_fields(output);
    return {last_of(printed, "run"), last_of(printed, "sweep"), last_of(printed, "rotation"), printed["rotated"]};
}

// The cluster of a CPU of the board: how many clusters begin at or before it, less one.
int cluster_of(const board &b, int cpu)
{
    int cluster = -1;
    for (int first : b.cluster_first_cpus) {
        cluster += first <= cpu ? 1 : 0;
    }
    return cluster;
}

// A board, the rounds after which each of its CPUs has been in a pair, and the pairs of its first
// two rounds.
struct rotation_case {
    board device;
    long long rounds_to_cover;
    std::vector<std::pair<int, int>> first_rounds;
};

void PrintTo(const rotation_case &c, std::ostream *out)
{
    *out << c.device.name;
}

class EveryCpu : public DriverTest, public ::testing::WithParamInterface<rotation_case> {};

TEST_P(EveryCpu, puts_every_cpu_into_a_pair_across_clusters_round_after_round_with_pairs_beside_every_lock)
{
    const rotation_case &c = GetParam();
    use_board(c.device);
    const std::string cycles_log = pin_log_ + "-cycles";
    child_result result = wait_child(
        host({"every_cpu", "0", "1", "figures", "rotation"}, {"COHPROBE_PROBE_CYCLES=" + cycles_log}), kRotationLimit);
    std::map<pid_t, cycle_span> spans = cycle_spans_of(cycles_log);
    (void)unlink(cycles_log.c_str());
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_EQ(lines_with(result.output, "result "), (std::vector<std::string>{"result 0"})) << result.output;

    std::set<std::pair<int, int>> pinned = every_pair_pinned(pins());
    std::set<int> cpus_in_pairs;
    for (const auto &[main_cpu, sub_cpu] : pinned) {
        EXPECT_NE(cluster_of(c.device, main_cpu), cluster_of(c.device, sub_cpu)) << main_cpu << ", " << sub_cpu;
        cpus_in_pairs.insert(main_cpu);
        cpus_in_pairs.insert(sub_cpu);
    }
    std::set<int> every_cpu;
    for (int cpu = 0; cpu < c.device.cpus; ++cpu) {
        every_cpu.insert(cpu);
    }
    EXPECT_EQ(cpus_in_pairs, every_cpu);
    // Round 0 is the pressure run's own pairs; round 1 moves each CPU one on within its cluster.
    for (std::pair<int, int> pair : c.first_rounds) {
        EXPECT_EQ(pinned.count(pair), 1u) << pair.first << ", " << pair.second;
    }

    printed_rotation printed = rotation_of(result.output);
    EXPECT_EQ(printed.rotation["version"], COHPROBE_FIGURES_VERSION);
    EXPECT_EQ(printed.rotation["state"], CCI_RUN_COMPLETED);
    EXPECT_EQ(printed.rotation["result"], 0);
    EXPECT_EQ(printed.rotation["rounds_to_cover"], c.rounds_to_cover);
    EXPECT_GE(printed.rotation["rounds"], printed.rotation["rounds_to_cover"]);
    EXPECT_GE(printed.rotation["rounds"], printed.sweep["passes"]) << "a round at least per pass";
    EXPECT_EQ(printed.rotation["pairs_not_kept"], 0);
    // One entry per pair tested, each of them passed.
    EXPECT_EQ(printed.rotation["pair_count"], static_cast<long long>(pinned.size()));
    std::set<std::pair<int, int>> reported;
    for (fields &pair : printed.pairs) {
        reported.insert({static_cast<int>(pair["cpux"]), static_cast<int>(pair["cpuy"])});
        EXPECT_EQ(pair["outcome"], CCI_PAIR_PASSED) << pair["cpux"] << ", " << pair["cpuy"];
        EXPECT_GE(pair["cycles"], 10) << pair["cpux"] << ", " << pair["cpuy"];
    }
    EXPECT_EQ(reported, pinned);
    // The run's own record holds no pair index of this run; its sweep ran and was undone.
    EXPECT_EQ(printed.run["state"], CCI_RUN_COMPLETED);
    EXPECT_EQ(printed.run["first_pair"], printed.run["pair_end"]);
    EXPECT_EQ(printed.sweep["state"], CCI_SWEEP_RAN);
    auto journal = rig::journal();
    expect_swept(journal, c.device);
    expect_device_put_back(journal, c.device);
    // A round takes over before the one before it stops: some pair cycles over every lock.
    auto end = std::find_if(journal.begin(), journal.end(), [](const rig::JournalEntry &entry) {
        return entry.path.find("/cpuidle/") != std::string::npos && entry.bytes == "0";
    });
    for (auto entry = journal.begin(); entry != end; ++entry) {
        if (entry->path.find("/cpufreq/") == std::string::npos) {
            continue;
        }
        const auto at = static_cast<int64_t>(entry->mono_ns);
        EXPECT_TRUE(
            std::any_of(spans.begin(), spans.end(),
                        [at](const auto &entry) { return entry.second.first_ns < at && at < entry.second.last_ns; }))
            << entry->path << " at " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, EveryCpu,
                         ::testing::Values(rotation_case{kPhone, 4, {{0, 4}, {4, 7}, {7, 0}, {1, 5}, {5, 7}, {7, 1}}},
                                           rotation_case{kFourFour, 4, {{0, 4}, {1, 5}}},
                                           // A pass's worth of rounds does not reach every CPU here: rounds go on after
                                           // the sweep's last window until they do.
                                           rotation_case{{"board_8_8", 16, {0, 8}}, 8, {{0, 8}, {1, 9}}}),
                         [](const ::testing::TestParamInfo<rotation_case> &info) {
                             return std::string(info.param.device.name);
                         });

TEST_F(DriverTest, an_every_cpu_run_finds_a_fault_on_a_cpu_that_is_first_in_no_cluster_and_fails)
{
    // CPU 5 is never a cluster's first CPU: only the rotation puts it on the main side of a pair,
    // (5, 7) in round 1, whose sub process then finds the buffer damaged.
    child_result result =
        wait_child(host({"every_cpu", "0", "1", "figures", "rotation"}, {"COHPROBE_PROBE_CORRUPT=5"}), kRotationLimit);
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_EQ(lines_with(result.output, "result "), (std::vector<std::string>{"result -1"})) << result.output;
    EXPECT_EQ(lines_with(result.output, "CCI pressure test FAIL").size(), 1u) << result.output;
    printed_rotation printed = rotation_of(result.output);
    EXPECT_EQ(printed.rotation["result"], -1);
    bool seen = false;
    for (fields &pair : printed.pairs) {
        const bool damaged = pair["cpux"] == 5;
        seen = seen || damaged;
        EXPECT_EQ(pair["outcome"], damaged ? CCI_PAIR_FAILED : CCI_PAIR_PASSED) << pair["cpux"] << ", " << pair["cpuy"];
        EXPECT_EQ(pair["mismatch_seen"], damaged ? 1 : 0) << pair["cpux"] << ", " << pair["cpuy"];
    }
    EXPECT_TRUE(seen) << result.output;
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, a_stop_signal_during_an_every_cpu_run_ends_its_rounds_and_puts_the_device_back_first)
{
    child_process child = host({"every_cpu", "0", "600", "figures", "rotation"});
    // Round 1 under way: pairs beyond the first round's three, each side pinned.
    ASSERT_TRUE(wait_until([&] { return every_pair_pinned(pins()).size() > 3; }, 30));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kRotationLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << "status " << result.status << "\n" << result.output;
    EXPECT_EQ(lines_with(result.output, "[cci_inner]"),
              (std::vector<std::string>{"[L2Cache][E][cci_inner][#]stopped by signal 15, pair processes ended",
                                        "[L2Cache][E][cci_inner][#]CCI pressure test FAIL"}));
    expect_device_put_back(rig::journal(), kPhone);
    std::string leftovers;
    EXPECT_TRUE(cohprobe_test::no_descendant_left(30, &leftovers)) << leftovers;
    EXPECT_TRUE(cohprobe_test::segment_creators().empty());
}

} // namespace

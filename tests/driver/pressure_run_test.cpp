// The multi-pair run end to end: its pairs and sweep on each board, its verdicts on pairs that
// fail, could not be created or whose end could not be read, the entries hosts call (g_index,
// rt_cohprobe, kel_rt_cohprobe), its refusals when it has no pair to test, and its pair processes
// (the bound on their end, their dispositions, signals from a third process).
// The real programs run inside the rig on fixture boards, watched through their standard output,
// exit status, the platform log, the write journal of the emulated sysfs and a preloaded probe
// that records where every pair process pinned itself and can damage or stall a pair from outside.
#include "common/child_process.h"
#include "common/sysfs_paths.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using cohprobe_test::child_process;
using cohprobe_test::child_result;
using cohprobe_test::cpufreq_node;
using cohprobe_test::split_lines;
using cohprobe_test::start_child;
using cohprobe_test::wait_child;
using cohprobe_test::wait_until;
using cohprobe_test::without_line_numbers;

using namespace driver_test;

namespace {

TEST_F(DriverTest, a_pressure_run_on_the_4_3_1_phone_tests_the_three_derived_pairs_beside_the_sweep)
{
    child_process child = command({"1", "x", "y", "1"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}, {4, 7}, {7, 0}}));
    auto journal = rig::journal();
    // Every idle state goes off before the first lock.
    size_t first_lock = journal.size();
    for (size_t i = 0; i < journal.size(); ++i) {
        if (journal[i].path.find("cpufreq") != std::string::npos) {
            first_lock = i;
            break;
        }
    }
    ASSERT_EQ(first_lock, 24u) << "8 CPUs x 3 idle states before the sweep";
    expect_swept(journal, kPhone);
    expect_device_put_back(journal, kPhone);
}

// The cycle spans of the pairs whose main process runner forked.
std::map<pid_t, cycle_span> cycle_spans(const std::string &log_path, pid_t runner)
{
    std::map<pid_t, cycle_span> spans = cycle_spans_of(log_path);
    std::erase_if(spans, [runner](const auto &entry) { return entry.second.parent != runner; });
    return spans;
}

TEST_F(DriverTest, a_short_pressure_run_keeps_every_pair_cycling_over_every_lock_of_every_cluster_and_ends_after_them)
{
    // A second's run time is shorter than one pass over the three clusters.
    const std::string cycles_log = pin_log_ + "-cycles";
    child_process child = command({"1", "x", "y", "1"}, {"COHPROBE_PROBE_CYCLES=" + cycles_log});
    child_result result = wait_child(child, kShortRunLimit);
    std::map<pid_t, cycle_span> spans = cycle_spans(cycles_log, child.pid);
    (void)unlink(cycles_log.c_str());
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    ASSERT_EQ(spans.size(), 3u);
    // Inside the traffic of all three pairs at once: after the last of them began, before the
    // first of them stopped.
    int64_t all_cycling_ns = 0;
    int64_t one_stopped_ns = INT64_MAX;
    for (const auto &[pid, span] : spans) {
        ASSERT_GE(span.first_ns, 0) << "pair process " << pid;
        ASSERT_GE(span.last_ns, span.first_ns) << "pair process " << pid;
        all_cycling_ns = std::max(all_cycling_ns, span.first_ns);
        one_stopped_ns = std::min(one_stopped_ns, span.last_ns);
    }
    auto journal = rig::journal();
    // The run's end begins with the idle states allowed again.
    auto end = std::find_if(journal.begin(), journal.end(), [](const rig::JournalEntry &entry) {
        return entry.path.find("/cpuidle/") != std::string::npos && entry.bytes == "0";
    });
    ASSERT_NE(end, journal.end());
    for (int cpu : kPhone.cluster_first_cpus) {
        size_t locks = 0;
        for (auto entry = journal.begin(); entry != end; ++entry) {
            if (entry->path != cpufreq_node(cpu, "scaling_min_freq") &&
                entry->path != cpufreq_node(cpu, "scaling_max_freq")) {
                continue;
            }
            ++locks;
            EXPECT_GT(static_cast<int64_t>(entry->mono_ns), all_cycling_ns) << "cpu" << cpu << " " << entry->path;
            EXPECT_LT(static_cast<int64_t>(entry->mono_ns), one_stopped_ns) << "cpu" << cpu << " " << entry->path;
        }
        EXPECT_GE(locks, 12u) << "cpu" << cpu << ": four locks of three writes, one whole pass";
    }
    // The device is put back once the pairs have stopped.
    EXPECT_GT(static_cast<int64_t>(end->mono_ns), one_stopped_ns);
    expect_device_put_back(journal, kPhone);
}

TEST_F(DriverTest, a_pressure_run_on_the_4_4_board_tests_its_one_pair)
{
    use_board(kFourFour);
    child_process child = command({"1", "x", "y", "1"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}}));
    auto journal = rig::journal();
    expect_swept(journal, kFourFour);
    expect_device_put_back(journal, kFourFour);
}

// A board laid out as current kernels lay it out, and what its pressure run covers.
struct current_kernel_case {
    board b;
    std::multiset<std::pair<int, int>> pairs;
    std::set<std::string> policies;
};

TEST_F(DriverTest, a_pressure_run_on_a_current_kernels_layout_tests_the_pairs_of_its_clusters_and_sweeps_their_policies)
{
    const current_kernel_case cases[] = {
        // One package: the clusters come from cluster_id, each with its own policy.
        {kPhoneClusters, {{0, 4}, {4, 7}, {7, 0}}, {"policy0", "policy4", "policy7"}},
        // The sockets split the CPUs: they are the clusters, whatever cluster_id says inside them.
        {kSocketsClusters, {{0, 4}}, {"policy0", "policy4"}},
    };
    for (const current_kernel_case &c : cases) {
        SCOPED_TRACE(c.b.name);
        const auto journal = expect_board_pressure_run(c.b, c.pairs);
        EXPECT_EQ(policies_written(journal), c.policies);
    }
}

TEST_F(DriverTest, a_pressure_run_longer_than_one_pass_repeats_whole_passes_until_its_time_is_over_then_puts_back)
{
    // A pass over the phone's three clusters is twelve locks of 200 ms each, 2.4 s: a run of 3 s
    // asks for more than one.
    constexpr int64_t kRuntimeS = 3;
    constexpr int64_t kNsPerS = 1000000000;
    constexpr size_t kIdleWrites = 24; // 8 CPUs x 3 idle states
    child_process child = command({"1", "x", "y", std::to_string(kRuntimeS)});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(run_lines(result.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    auto journal = rig::journal();
    ASSERT_GT(journal.size(), 2 * kIdleWrites);
    for (size_t i = 0; i < kIdleWrites; ++i) {
        ASSERT_NE(journal[i].path.find("/cpuidle/"), std::string::npos) << i << " " << journal[i].path;
    }
    // The sweep lies between the last idle state switched off and the first switched on again.
    size_t idle_on = kIdleWrites;
    while (idle_on < journal.size() && journal[idle_on].path.find("/cpuidle/") == std::string::npos) {
        ++idle_on;
    }
    ASSERT_LT(idle_on, journal.size());

    // One pass: each cluster in turn locked at its lowest, highest, highest and lowest value.
    using lock_list = std::vector<std::pair<std::string, std::string>>;
    lock_list pass;
    for (int first_cpu : kPhone.cluster_first_cpus) {
        frequency_range range = cpufreq_range(first_cpu);
        for (const std::string &value : {range.lowest, range.highest, range.highest, range.lowest}) {
            pass.emplace_back(cpufreq_node(first_cpu, "scaling_min_freq"), value);
        }
    }
    lock_list locks;
    std::vector<int64_t> lock_ns;
    for (size_t i = kIdleWrites; i < idle_on; ++i) {
        if (journal[i].path.find("/scaling_min_freq") != std::string::npos) {
            locks.emplace_back(journal[i].path, journal[i].bytes);
            lock_ns.push_back(static_cast<int64_t>(journal[i].mono_ns));
        }
    }
    ASSERT_FALSE(locks.empty());
    ASSERT_EQ(locks.size() % pass.size(), 0u) << "the sweep stopped inside a pass";
    const size_t passes = locks.size() / pass.size();
    for (size_t k = 0; k < passes; ++k) {
        auto first = locks.begin() + static_cast<std::ptrdiff_t>(k * pass.size());
        EXPECT_EQ(lock_list(first, first + static_cast<std::ptrdiff_t>(pass.size())), pass) << "pass " << k + 1;
    }
    // The clock starts once the idle states are off and is read after each pass. Every pass but
    // the last ended before the run time was over, so one more began; the idle states came back
    // only after it was.
    const auto idle_off_ns = static_cast<int64_t>(journal[kIdleWrites - 1].mono_ns);
    const auto sweep_start_ns = static_cast<int64_t>(journal[kIdleWrites].mono_ns);
    for (size_t k = 0; k + 1 < passes; ++k) {
        EXPECT_LT(lock_ns[(k + 1) * pass.size() - 1] - sweep_start_ns, kRuntimeS * kNsPerS) << "pass " << k + 1;
    }
    EXPECT_GE(static_cast<int64_t>(journal[idle_on].mono_ns) - idle_off_ns, kRuntimeS * kNsPerS) << passes << " passes";
    expect_device_put_back(journal, kPhone);
}

TEST_F(DriverTest, a_pressure_run_without_cpufreq_sleeps_its_time_and_passes_without_writing)
{
    ASSERT_TRUE(rig::load_fixture("board_no_cpufreq"));
    ASSERT_TRUE(rig::journal_clear());
    child_process child = command({"1", "x", "y", "1"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    auto lines = run_lines(result.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[main]cci pressure test pass!");
    EXPECT_EQ(lines_with(result.output, "cpufreq is not enabled. Exit dvfs process!").size(), 1u) << result.output;
    EXPECT_FALSE(pairs_pinned_by(pins(), child.pid).empty());
    EXPECT_TRUE(rig::journal().empty());
}

// A device that lets a pressure run stress less than it stresses: what its last lines say, beside
// the lines of the run that stay as they are.
struct stressed_case {
    const char *name;
    board device;
    // The lines before the pass line; none where the run stressed all it stresses.
    std::vector<std::string> said;
    bool swept;
    bool idle_switched;
    size_t missing_idle_nodes; // "invalid file path" lines of idle-state writes
};

void PrintTo(const stressed_case &c, std::ostream *out)
{
    *out << c.name;
}

class WhatWasStressed : public DriverTest, public ::testing::WithParamInterface<stressed_case> {};

TEST_P(WhatWasStressed, a_passing_pressure_run_says_last_what_the_device_did_not_let_it_stress)
{
    const stressed_case &c = GetParam();
    use_board(c.device);
    child_process child = command({"1", "x", "y", "0"});
    child_result result = wait_child(child, kShortRunLimit);
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    std::vector<std::string> lines = run_lines(without_line_numbers(result.output));
    std::vector<std::string> last = c.said;
    last.push_back("[main]cci pressure test pass!");
    ASSERT_GE(lines.size(), last.size()) << result.output;
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(last.size()), lines.end()), last)
        << result.output;
    // And the run says nothing of the kind anywhere else.
    std::vector<std::string> said_by_the_run;
    std::copy_if(c.said.begin(), c.said.end(), std::back_inserter(said_by_the_run),
                 [](const std::string &line) { return line.find("[cci_inner]") != std::string::npos; });
    EXPECT_EQ(lines_with(without_line_numbers(result.output), "[cci_inner]"), said_by_the_run) << result.output;
    // The pairs ran all the same, and the run's own lines stay.
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}}));
    EXPECT_EQ(lines_with(result.output, "/cpuidle/").size(), c.missing_idle_nodes) << result.output;
    auto journal = rig::journal();
    EXPECT_EQ(policies_written(journal).empty(), !c.swept);
    if (c.swept) {
        expect_swept(journal, c.device);
    }
    EXPECT_EQ(
        std::any_of(journal.begin(), journal.end(),
                    [](const rig::JournalEntry &entry) { return entry.path.find("/cpuidle/") != std::string::npos; }),
        c.idle_switched);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, WhatWasStressed,
    ::testing::Values(
        stressed_case{"without_cpufreq",
                      {"board_no_cpufreq", 8, {}},
                      {"[L2Cache][E][get_all_freq][#]cpufreq is not enabled. Exit dvfs process!",
                       "[L2Cache][E][cci_inner][#]no frequency swept and no idle state switched: cpufreq is not "
                       "enabled, only the pairs ran"},
                      false,
                      false,
                      0},
        // Every write of the idle states, off and on again, finds no node: 8 CPUs, 3 states, twice.
        stressed_case{"with_cpufreq_but_no_idle_states",
                      {"board_4_4_no_cpuidle", 8, {0, 4}},
                      {"[L2Cache][E][cci_inner][#]no idle state switched: no CPU has idle states 0 to 2 to forbid, "
                       "the frequencies were swept with idle left to the kernel"},
                      true,
                      false,
                      48},
        stressed_case{"with_both", kFourFour, {}, true, true, 0}),
    [](const ::testing::TestParamInfo<stressed_case> &info) { return std::string(info.param.name); });

TEST_F(DriverTest, one_failing_pair_is_named_by_its_1_based_number_and_fails_the_run)
{
    // The pair whose main side is CPU 4 is the second pair (4, 7).
    child_process child = command({"1", "x", "y", "1"}, {"COHPROBE_PROBE_CORRUPT=4"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    auto failed = lines_with(result.output, "CCI single test FAILED");
    ASSERT_EQ(failed.size(), 1u) << result.output;
    EXPECT_NE(failed[0].find("cpu_pair:4,7."), std::string::npos) << failed[0];

    // The command's own lines, in order, from its own log records.
    std::vector<std::string> own;
    for (const auto &record : rig::log_records()) {
        if (record.pid == child.pid && record.message.find("[cohprobe_pressure:") == 0) {
            std::string line = without_line_numbers(record.message.substr(record.message.find("[L2Cache]")));
            line.erase(line.find_last_not_of('\n') + 1);
            own.push_back(line);
        }
    }
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]process2 end error",
                                             "[L2Cache][E][cci_inner][#]CCI pressure test FAIL"}));
    auto lines = run_lines(result.output);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]process2 end error",
                                        "[L2Cache][E][cci_inner][#]CCI pressure test FAIL",
                                        "[main]cci pressure test fail!"}));
    // The sweep still ran its course and put the device back.
    expect_device_put_back(rig::journal(), kPhone);
}

// A pair that was never tested, or whose result is unknown, fails the run like a pair that failed.
TEST_F(DriverTest, a_pair_whose_process_could_not_be_created_fails_the_run_while_the_others_run)
{
    // The command's second fork is the one of the second pair (4, 7).
    child_process child = command({"1", "x", "y", "1"}, {"COHPROBE_PROBE_FAIL_FORK=2"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}, {7, 0}}));
    EXPECT_TRUE(lines_with(result.output, "end error").empty()) << result.output;
    std::vector<std::string> own =
        lines_by_step_or_prefix(run_lines(result.output), {"cci_inner", "wait_child_process"}, {"[main]"});
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][cci_inner][#]create process 2 failed",
                                             "[L2Cache][E][cci_inner][#]CCI pressure test FAIL",
                                             "[main]cci pressure test fail!"}));
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, a_pair_whose_end_could_not_be_read_fails_the_run)
{
    // waitpid reaps the third pair (7, 0), which passed, but reports an error for it.
    child_process child = command({"1", "x", "y", "1"}, {"COHPROBE_PROBE_FAIL_WAITPID=3"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}, {4, 7}, {7, 0}}));
    auto lines = run_lines(result.output);
    ASSERT_GE(lines.size(), 3u) << result.output;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]waitpid3 some error occurred",
                                        "[L2Cache][E][cci_inner][#]CCI pressure test FAIL",
                                        "[main]cci pressure test fail!"}));
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, a_failing_sweep_alone_gives_only_the_fail_line_of_the_run)
{
    // Once the sweep is under way the little cluster loses its cpufreq directory: its locks and
    // its restore fail, so the sweep returns -1 while every pair passes.
    child_process child = command({"1", "x", "y", "1"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    ASSERT_TRUE(rig::remove_node("/sys/devices/system/cpu/cpu0/cpufreq"));
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    EXPECT_TRUE(lines_with(result.output, "end error").empty()) << result.output;
    std::vector<std::string> own =
        lines_by_step_or_prefix(split_lines(without_line_numbers(result.output)), {"wait_child_process", "cci_inner"});
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][cci_inner][#]CCI pressure test FAIL"}));
    auto all = split_lines(result.output);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "[main]cci pressure test fail!");
}

TEST_F(DriverTest, a_pressure_run_by_a_user_who_may_not_write_the_nodes_fails_at_its_first_write_and_changes_nothing)
{
    ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpu*/cpuidle/state*/disable"));
    ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpufreq/policy*/scaling_m*_freq"));
    child_process child = command({"1", "x", "y", "0"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255)) << result.output;
    EXPECT_EQ(lines_with(result.output, "refused"),
              (std::vector<std::string>{"[L2Cache][E][switch_cpuidle][#]write of 1 to "
                                        "/sys/devices/system/cpu/cpu0/cpuidle/state0/disable refused, errno 13; the "
                                        "run ends here, what it changed is put back"}))
        << result.output;
    EXPECT_EQ(lines_with(result.output, "open fail errno 13").size(), 1u) << result.output;
    EXPECT_TRUE(rig::journal().empty()) << "no node took a write";
    ASSERT_FALSE(split_lines(result.output).empty());
    EXPECT_EQ(split_lines(result.output).back(), "[main]cci pressure test fail!");
}

bool set_cpus_online(const std::vector<int> &cpus, bool online)
{
    for (int cpu : cpus) {
        if (!rig::hotplug(cpu, online)) {
            return false;
        }
    }
    return true;
}

TEST_F(DriverTest, a_cluster_that_goes_offline_during_the_sweep_fails_the_run_and_cohprobe_1_0_0_0_puts_it_back_later)
{
    const std::vector<int> mid = {4, 5, 6};
    const std::string mid_min = cpufreq_node(4, "scaling_min_freq");
    const std::string mid_max = cpufreq_node(4, "scaling_max_freq");
    frequency_range range = cpufreq_range(4);
    child_process child = command({"1", "x", "y", "0"});
    // The mid cluster goes offline once its first lock has landed.
    ASSERT_TRUE(wait_until([&] { return writes_to(rig::journal(), mid_max).size() >= 2; }, 30));
    ASSERT_TRUE(set_cpus_online(mid, false)) << rig::last_error();
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255)) << result.output;
    std::vector<std::string> counted = lines_with(result.output, "writes of the sweep refused");
    ASSERT_EQ(counted.size(), 1u) << result.output;
    EXPECT_EQ(counted[0].rfind("[L2Cache][E][traverse_freq][#]cluster1: ", 0), 0u) << counted[0];
    EXPECT_NE(counted[0].find(" with errno 16"), std::string::npos) << counted[0];
    const std::string words = " refused, errno 16; once the cluster is back, run cohprobe 1 0 0 0";
    EXPECT_EQ(lines_with(result.output, words),
              (std::vector<std::string>{"[L2Cache][E][restore_freq_inner][#]write of " + range.lowest +
                                            " to /sys/devices/system/cpu/cpu4/cpufreq/scaling_min_freq" + words,
                                        "[L2Cache][E][restore_freq_inner][#]write of " + range.highest +
                                            " to /sys/devices/system/cpu/cpu4/cpufreq/scaling_max_freq" + words}))
        << result.output;
    ASSERT_FALSE(split_lines(result.output).empty());
    EXPECT_EQ(split_lines(result.output).back(), "[main]cci pressure test fail!");

    // Back online, the cluster is still locked; the short run the line names puts it back.
    ASSERT_TRUE(set_cpus_online(mid, true)) << rig::last_error();
    EXPECT_EQ(rig::read_node(mid_min), rig::read_node(mid_max));
    ASSERT_TRUE(rig::journal_clear());
    child_process repair = command({"1", "0", "0", "0"});
    child_result repaired = wait_child(repair, kShortRunLimit);
    EXPECT_TRUE(exited_with(repaired, 0)) << repaired.output;
    EXPECT_EQ(rig::read_node(mid_min), range.lowest + "\n");
    EXPECT_EQ(rig::read_node(mid_max), range.highest + "\n");
    // The failed run's record is still there, its end not taken whole: the repair puts it back
    // first, then runs and puts back what it found.
    EXPECT_EQ(lines_with(repaired.output, "did not put the device back").size(), 1u) << repaired.output;
    auto journal = rig::journal();
    auto own = std::find_if(journal.begin(), journal.end(), [](const rig::JournalEntry &entry) {
        return entry.path.find("/cpuidle/") != std::string::npos && entry.bytes == "1";
    });
    expect_device_put_back({own, journal.end()}, kPhone);
}

TEST_F(DriverTest, a_host_g_index_of_1_runs_pairs_2_and_3_only_and_numbers_them_so)
{
    // The pair whose main side is CPU 7 is the third pair (7, 0).
    child_process child = host({"pressure", "1", "1"}, {"COHPROBE_PROBE_CORRUPT=7"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{4, 7}, {7, 0}}));
    auto lines = run_lines(result.output);
    std::vector<std::string> own = lines_by_step_or_prefix(lines, {"wait_child_process", "cci_inner"}, {"result"});
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]process3 end error",
                                             "[L2Cache][E][cci_inner][#]CCI pressure test FAIL", "result -1"}));
}

TEST_F(DriverTest,
       a_host_g_index_that_is_negative_or_past_the_last_pair_selects_no_pair_and_is_refused_before_any_write)
{
    // Compared as unsigned, -1 is past every pair: it must not count as pair 1.
    for (const char *index : {"-1", "3"}) {
        SCOPED_TRACE(std::string("g_index ") + index);
        ASSERT_TRUE(rig::journal_clear());
        child_process child = host({"pressure", index, "0"});
        child_result result = wait_child(child, kShortRunLimit);
        EXPECT_TRUE(exited_with(result, 0));
        EXPECT_EQ(lines_by_step_or_prefix(run_lines(result.output), {}, {"result", "[L2Cache]"}),
                  (std::vector<std::string>{"[L2Cache][E][cci_inner][#]no cci pair to run (g_index " +
                                                std::string(index) + ", cci_pair_num 3), not started",
                                            "result -1"}));
        EXPECT_TRUE(pairs_pinned_by(pins(), child.pid).empty());
        EXPECT_TRUE(rig::journal().empty());
    }
}

TEST_F(DriverTest, rt_cohprobe_runs_the_pairs_without_a_sweep_and_reports_its_own_failure)
{
    child_process child = host({"rt", "0", "0"}, {"COHPROBE_PROBE_CORRUPT=all"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(pairs_pinned_by(pins(), child.pid), (std::multiset<std::pair<int, int>>{{0, 4}, {4, 7}, {7, 0}}));
    std::vector<std::string> own = lines_by_step_or_prefix(
        run_lines(result.output), {"wait_child_process", "cci_inner", "rt_cohprobe"}, {"result"});
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]process1 end error",
                                             "[L2Cache][E][wait_child_process][#]process2 end error",
                                             "[L2Cache][E][wait_child_process][#]process3 end error",
                                             "[L2Cache][E][cci_inner][#]CCI pressure test FAIL",
                                             "[L2Cache][E][rt_cohprobe][#]cci pressure test fail!", "result -1"}));
    EXPECT_TRUE(rig::journal().empty());
}

// What a run hands its pair tests as their run time, read from the probe standing in for them.
struct handed_runtime_case {
    const char *name;
    bool through_host; // the host program, else the command
    std::vector<std::string> args;
    long long runtime_s; // what the pair tests must be given
    // The CPUs of the run's pair processes; empty for a single-pair run, whose pair test is the
    // command's own.
    std::multiset<std::pair<int, int>> pairs;
    const char *verdict;
};

TEST_F(DriverTest, the_pair_tests_get_rt_cohprobes_60_seconds_and_a_command_line_runtime_of_minus_1_as_4294967295)
{
    const std::vector<handed_runtime_case> cases = {
        {"rt_cohprobe", true, {"rt", "0", "0"}, 60, {{0, 4}, {4, 7}, {7, 0}}, "result 0"},
        {"single pair, -1", false, {"0", "0", "4", "-1"}, 4294967295LL, {}, "[main]cci test pass!"},
        {"pressure, -1",
         false,
         {"1", "x", "y", "-1"},
         4294967295LL,
         {{0, 4}, {4, 7}, {7, 0}},
         "[main]cci pressure test pass!"},
    };
    for (const handed_runtime_case &c : cases) {
        SCOPED_TRACE(c.name);
        (void)unlink(ends_log().c_str());
        ASSERT_TRUE(rig::journal_clear());
        child_process child = start_child(c.through_host ? PRESSURE_HOST_PATH : COHPROBE_COMMAND_PATH, c.args,
                                          monotonic_step_env(c.runtime_s - kTimeLeftAfterStepS));
        child_result result = wait_child(child, kMonotonicStepLimitS);
        ASSERT_TRUE(exited_with(result, 0)) << result.output;
        EXPECT_EQ(lines_with(result.output, c.verdict).size(), 1u) << result.output;
        if (!c.pairs.empty()) {
            EXPECT_EQ(pairs_pinned_by(pins(), child.pid), c.pairs);
        }
        // The pair processes (or, of a single pair, the sub process, stopped after the last
        // cycle) end by themselves once the run time is over, not at the step.
        EXPECT_EQ(expect_pinned_children_ended_after(child.pid, kTimeLeftAfterStepS * 1000),
                  c.pairs.empty() ? 1u : c.pairs.size());
        if (!c.through_host && !c.pairs.empty()) {
            expect_device_put_back(rig::journal(), kPhone);
        }
    }
}

TEST_F(DriverTest, kel_rt_cohprobe_passes_without_testing_anything)
{
    child_process child = host({"kel_rt", "0", "0"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(split_lines(result.output).front(), "result 0");
    EXPECT_TRUE(pins().empty());
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(DriverTest, a_pair_count_above_three_is_refused_before_anything_is_forked_or_swept)
{
    child_process child = host({"pressure", "0", "1", "pairs=4"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    std::vector<std::string> own;
    for (const std::string &line : run_lines(result.output)) {
        if (line.rfind("disposition", 0) != 0) {
            own.push_back(line);
        }
    }
    EXPECT_EQ(own, (std::vector<std::string>{
                       "[L2Cache][E][cci_inner][#]cci_pair_num 4 exceeds the 3 pairs a run can hold", "result -1"}));
    EXPECT_TRUE(pins().empty());
    EXPECT_TRUE(rig::journal().empty());
}

// A pressure run that has no pair it could test: the board, what the test changes on it first,
// and the line that refuses the run.
struct no_pair_case {
    const char *name;
    const char *board;
    std::function<void()> change;
    bool through_host; // cci_pressure through the host program, else the command
    std::vector<std::string> extra_args;
    std::string refusal;
};

void PrintTo(const no_pair_case &c, std::ostream *out)
{
    *out << c.name;
}

class NoPairTest : public DriverTest, public ::testing::WithParamInterface<no_pair_case> {};

TEST_P(NoPairTest, a_pressure_run_without_a_pair_to_test_is_refused_before_a_pair_starts_or_anything_is_written)
{
    const no_pair_case &c = GetParam();
    ASSERT_TRUE(rig::load_fixture(c.board)) << rig::last_error();
    c.change();
    ASSERT_TRUE(rig::journal_clear());
    std::vector<std::string> args =
        c.through_host ? std::vector<std::string>{"pressure", "0", "1"} : std::vector<std::string>{"1", "x", "y", "1"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    child_process child = c.through_host ? host(args) : command(args);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, c.through_host ? 0 : 255)) << result.output;
    const std::string verdict = c.through_host ? "result -1" : "[main]cci pressure test fail!";
    // Discovery's own reports come first; the refusal is the run's last report, then its verdict.
    std::vector<std::string> reports =
        lines_by_step_or_prefix(run_lines(result.output), {}, {"[L2Cache]", "[main]", "result"});
    ASSERT_GE(reports.size(), 2u) << result.output;
    EXPECT_EQ(std::vector<std::string>(reports.end() - 2, reports.end()),
              (std::vector<std::string>{"[L2Cache][E][cci_inner][#]" + c.refusal, verdict}));
    EXPECT_TRUE(lines_by_step_or_prefix(run_lines(result.output), {"wait_child_process", "dvfs_process_ap"}).empty())
        << result.output;
    EXPECT_TRUE(pins().empty());
    EXPECT_TRUE(rig::journal().empty());
}

void remove_cpu_nodes(const char *below)
{
    for (int cpu = 0; cpu < 8; ++cpu) {
        ASSERT_TRUE(rig::remove_node("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + below)) << rig::last_error();
    }
}

std::string no_pair_name(const ::testing::TestParamInfo<no_pair_case> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, NoPairTest,
    ::testing::Values(
        no_pair_case{
            "cpu4_offline", "phone_4_3_1_clusters_cpu4_offline", [] {}, false, {}, "cpu4 is offline, not started"},
        no_pair_case{"cpu4_offline_through_cci_pressure",
                     "phone_4_3_1_clusters_cpu4_offline",
                     [] {},
                     true,
                     {},
                     "cpu4 is offline, not started"},
        // Taken down as a write to its online node does: the kernel takes its topology away.
        no_pair_case{"cpu7_taken_offline",
                     "phone_4_3_1_clusters",
                     [] { ASSERT_TRUE(rig::hotplug(7, false)); },
                     false,
                     {},
                     "cpu7 is offline, not started"},
        no_pair_case{
            "package_id_not_a_number",
            "phone_4_3_1",
            [] { ASSERT_TRUE(rig::set_node("/sys/devices/system/cpu/cpu5/topology/physical_package_id", "mid\n")); },
            false,
            {},
            "topology discovery failed at cpu5, not started"},
        no_pair_case{"no_topology_files",
                     "phone_4_3_1",
                     [] { remove_cpu_nodes("/topology"); },
                     false,
                     {},
                     "topology discovery failed at cpu0, not started"},
        no_pair_case{"no_cpu_directory",
                     "phone_4_3_1",
                     [] { remove_cpu_nodes(""); },
                     false,
                     {},
                     "topology discovery failed at cpu0, not started"},
        no_pair_case{"no_cpu_directory_through_cci_pressure",
                     "phone_4_3_1",
                     [] { remove_cpu_nodes(""); },
                     true,
                     {},
                     "topology discovery failed at cpu0, not started"},
        no_pair_case{"pair_count_0_written_by_the_host",
                     "phone_4_3_1",
                     [] {},
                     true,
                     {"pairs=0"},
                     "no cci pair to run (g_index 0, cci_pair_num 0), not started"}),
    no_pair_name);

TEST_F(DriverTest, a_single_pair_run_on_a_board_with_an_offline_cpu_still_tests_the_pair_it_is_given)
{
    use_board({"phone_4_3_1_clusters_cpu4_offline", 8, {}});
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    child_process child = command({"0", a, b, "1"});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_EQ(lines_with(result.output, "[main]"), (std::vector<std::string>{"[main]cci test pass!"}));
    EXPECT_TRUE(lines_with(result.output, "offline").empty()) << result.output;
    EXPECT_EQ(pair_pinned_in(pins(), child.pid), std::make_pair(std::stoi(a), std::stoi(b)));
    EXPECT_TRUE(rig::journal().empty());
}

TEST_F(DriverTest, a_pair_process_that_never_ends_is_killed_a_minute_after_its_run_time)
{
    use_board(kFourFour);
    child_process child = command({"1", "x", "y", "0"}, {"COHPROBE_PROBE_HANG=0"});
    child_result result = wait_child(child, 240);
    EXPECT_TRUE(exited_with(result, 255));
    auto lines = run_lines(result.output);
    ASSERT_GE(lines.size(), 3u) << result.output;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{
                  "[L2Cache][E][wait_child_process][#]process1 still running 60 s after its run time, killed",
                  "[L2Cache][E][cci_inner][#]CCI pressure test FAIL", "[main]cci pressure test fail!"}));
    expect_device_put_back(rig::journal(), kFourFour);
}

TEST_F(DriverTest, pair_processes_keep_the_default_dispositions_of_the_stop_signals)
{
    // A SIGTERM aimed at a pair process alone ends that process as the default says; the run
    // itself carries on and fails that pair.
    child_process child = command({"1", "x", "y", "2"});
    ASSERT_TRUE(wait_until([&] { return pairs_pinned_by(pins(), child.pid).size() == 3; }, 30));
    pid_t first_pair = -1;
    for (const pin &p : pins()) {
        if (p.parent == child.pid && p.cpu == 0) {
            first_pair = p.pid;
        }
    }
    ASSERT_GT(first_pair, 0);
    ASSERT_EQ(kill(first_pair, SIGTERM), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    EXPECT_EQ(lines_with(result.output, "end error"),
              (std::vector<std::string>{"[L2Cache][E][wait_child_process][#]process1 end error"}));
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, protocol_signals_from_a_third_process_to_a_pressure_runs_pairs_are_dropped_and_counted)
{
    // Every protocol signal to each side of every pair, SIGQUIT to each sub process too: none is
    // the partner's, none ends a process or changes a verdict, and each side names them once.
    child_process child = command({"1", "x", "y", "3"});
    // A pair's sub process pins itself after its main process: both sides of all three first.
    std::set<pid_t> mains;
    std::set<pid_t> subs;
    ASSERT_TRUE(wait_until(
        [&] {
            mains.clear();
            subs.clear();
            std::vector<pin> pinned = pins();
            for (const pin &p : pinned) {
                if (p.parent == child.pid) {
                    mains.insert(p.pid);
                }
            }
            for (const pin &p : pinned) {
                if (mains.count(p.parent) != 0) {
                    subs.insert(p.pid);
                }
            }
            return mains.size() == 3 && subs.size() == 3;
        },
        30))
        << mains.size() << " main and " << subs.size() << " sub processes pinned";
    const std::vector<int> protocol = {58, 59, 60, 61, 62, 63, 64};
    for (pid_t main_pid : mains) {
        for (int sig : protocol) {
            ASSERT_EQ(kill(main_pid, sig), 0) << sig;
        }
    }
    for (pid_t sub_pid : subs) {
        for (int sig : protocol) {
            ASSERT_EQ(kill(sub_pid, sig), 0) << sig;
        }
        ASSERT_EQ(kill(sub_pid, SIGQUIT), 0);
    }
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_EQ(lines_with(result.output, "[main]"), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    const std::string from = " protocol signal(s) from outside the pair, first from pid " + std::to_string(getpid());
    EXPECT_EQ(lines_with(result.output, "[cci_main]"),
              std::vector<std::string>(3, "[L2Cache][E][cci_main][#]ignored 7" + from))
        << result.output;
    EXPECT_EQ(lines_with(result.output, "[cci_process_sub_sign]"),
              std::vector<std::string>(3, "[L2Cache][E][cci_process_sub_sign][#]ignored 8" + from))
        << result.output;
    expect_device_put_back(rig::journal(), kPhone);
}

} // namespace

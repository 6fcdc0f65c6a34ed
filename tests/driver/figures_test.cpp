// A multi-pair run's figures reach the host that ran it, pair by pair with the sweep's: the host
// program calls cci_pressure inside the rig and prints what get_cci_pressure_figures gives, and
// the figures are held against what the run did (the probe's damage, the write journal, a stop).
#include "common/child_process.h"
#include "common/sysfs_paths.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cohprobe.h"

using cohprobe_test::child_process;
using cohprobe_test::child_result;
using cohprobe_test::cpufreq_node;
using cohprobe_test::wait_until;

using namespace driver_test;

namespace {

// Each test starts the host program with a "figures" argument, waits for it to end within
// kRunLimit, and has figures_of turn the printed lines into maps of numbers. Those maps are then
// compared with the library's constants, with kPhonePairs by position, and in several tests with
// what the rig's journal recorded on its own. Conditions the run needs, such as an injected write
// fault, are set before the host starts, and the journal is read for the comparison once it has
// ended. The checks that the figures were printed, and in most tests that there are three pairs,
// are ASSERTs because later lines index into them.
constexpr int kRunLimit = 120;

struct printed_figures {
    bool present = false;
    fields run;
    std::vector<fields> pairs;
    fields sweep;
    // get_cci_domain_figures: its own line, a line per cluster slot and one per policy it holds.
    bool domains_present = false;
    fields domains;
    std::vector<fields> domain_clusters;
    std::vector<fields> domain_policies;
};

printed_figures figures_of(const std::string &output)
{
    std::map<std::string, std::vector<fields>> printed = printed_fields(output);
    printed_figures figures;
    figures.present = !printed["run"].empty();
    figures.run = figures.present ? printed["run"].back() : fields{};
    figures.pairs = printed["pair"];
    figures.sweep = printed["sweep"].empty() ? fields{} : printed["sweep"].back();
    figures.domains_present = !printed["domains"].empty();
    figures.domains = figures.domains_present ? printed["domains"].back() : fields{};
    figures.domain_clusters = printed["domain_cluster"];
    figures.domain_policies = printed["domain_policy"];
    return figures;
}

// Whole passes of the sweep, from the journal: each pass locks the first cluster four times (one
// write of its minimum each), and the restore writes it once more.
long long passes_in(const std::vector<rig::JournalEntry> &journal)
{
    size_t minimum_writes =
        writes_to(journal, cpufreq_node(kPhone.cluster_first_cpus.front(), "scaling_min_freq")).size();
    // The zero case comes first because subtracting 1 from an unsigned 0 would wrap. The division
    // drops a part pass: 11 writes, being two passes, two locks of a third and the restore, give
    // 10 / 4 = 2.
    return minimum_writes == 0 ? 0 : static_cast<long long>((minimum_writes - 1) / 4);
}

// Microseconds from the sweep's first lock to its last write before the run's end (which begins
// with the idle states allowed again), from the journal.
long long sweep_span_usec(const std::vector<rig::JournalEntry> &journal)
{
    uint64_t first_ns = 0;
    uint64_t last_ns = 0;
    for (const rig::JournalEntry &entry : journal) {
        if (entry.path.find("/cpuidle/") != std::string::npos && entry.bytes == "0") {
            break;
        }
        if (entry.path.find("/cpufreq/") != std::string::npos) {
            first_ns = first_ns == 0 ? entry.mono_ns : first_ns;
            last_ns = entry.mono_ns;
        }
    }
    return static_cast<long long>((last_ns - first_ns) / 1000);
}

// Expected CPUs by pair index; index 1 is the mid-big pair that the damage test picks out.
const std::vector<std::pair<int, int>> kPhonePairs = {{0, 4}, {4, 7}, {7, 0}};

TEST_F(DriverTest, a_pressure_runs_figures_come_back_pair_by_pair_with_its_sweeps)
{
    child_result result = wait_child(host({"pressure", "0", "1", "figures"}), kRunLimit);
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    printed_figures figures = figures_of(result.output);
    ASSERT_TRUE(figures.present) << result.output;
    EXPECT_EQ(figures.run["version"], COHPROBE_FIGURES_VERSION);
    EXPECT_EQ(figures.run["state"], CCI_RUN_COMPLETED);
    EXPECT_EQ(figures.run["result"], 0);
    EXPECT_EQ(figures.run["stop_signal"], 0);
    EXPECT_EQ(figures.run["first_pair"], 0);
    EXPECT_EQ(figures.run["pair_end"], 3);
    EXPECT_GE(figures.run["elapsed_usec"], 1000000);
    ASSERT_EQ(figures.pairs.size(), 3u);
    auto journal = rig::journal();
    // A second is less than one pass over three clusters: the pairs cycled on over all of it.
    const long long sweep_usec = sweep_span_usec(journal);
    EXPECT_GT(sweep_usec, 2000000);
    for (size_t i = 0; i < 3; ++i) {
        fields &pair = figures.pairs[i];
        EXPECT_EQ(pair["cpux"], kPhonePairs[i].first) << i;
        EXPECT_EQ(pair["cpuy"], kPhonePairs[i].second) << i;
        EXPECT_EQ(pair["outcome"], CCI_PAIR_PASSED) << i;
        EXPECT_EQ(pair["fail_step"], -1) << i;
        // A whole run of a second: at least its first ten cycles and its time.
        EXPECT_GE(pair["cycles"], 10) << i;
        EXPECT_GE(pair["elapsed_usec"], 1000000) << i;
        EXPECT_GE(pair["elapsed_usec"], sweep_usec) << i;
        EXPECT_LE(pair["elapsed_usec"], figures.run["elapsed_usec"]) << i;
        EXPECT_EQ(pair["mismatch_seen"], 0) << i;
        EXPECT_EQ(pair["wait_status"], 0) << i;
    }
    EXPECT_EQ(figures.sweep["state"], CCI_SWEEP_RAN);
    EXPECT_EQ(figures.sweep["result"], 0);
    EXPECT_GE(figures.sweep["passes"], 1);
    EXPECT_EQ(figures.sweep["passes"], passes_in(journal));
    EXPECT_EQ(figures.sweep["restore"], CCI_RESTORE_COMPLETE);
    expect_device_put_back(journal, kPhone);
}

TEST_F(DriverTest, a_damaged_pair_comes_back_failed_with_the_first_byte_that_differed)
{
    // The mid-big pair's main process turns the first byte of the buffer over before its sub
    // process checks the first cycle's pattern, 0x5A.
    child_result result = wait_child(host({"pressure", "0", "1", "figures"}, {"COHPROBE_PROBE_CORRUPT=4"}), kRunLimit);
    // Only the ending is asserted here, not the exit status; the failure is read from the run's
    // result.
    ASSERT_TRUE(result.ended) << result.output;
    printed_figures figures = figures_of(result.output);
    ASSERT_TRUE(figures.present) << result.output;
    EXPECT_EQ(figures.run["state"], CCI_RUN_COMPLETED);
    EXPECT_EQ(figures.run["result"], -1);
    ASSERT_EQ(figures.pairs.size(), 3u);
    fields &damaged = figures.pairs[1];
    EXPECT_EQ(damaged["outcome"], CCI_PAIR_FAILED);
    EXPECT_EQ(damaged["fail_step"], 2);
    EXPECT_EQ(damaged["cycles"], 1);
    EXPECT_EQ(damaged["mismatch_seen"], 1);
    EXPECT_EQ(damaged["mismatch_offset"], 0);
    EXPECT_EQ(damaged["expected"], 0x5A);
    // 0xA5 is 0x5A with every bit inverted: 01011010 becomes 10100101.
    EXPECT_EQ(damaged["found"], 0xA5);
    EXPECT_NE(damaged["wait_status"], 0);
    // The damage must stay with its own pair; its neighbours still pass.
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(figures.pairs[i]["outcome"], CCI_PAIR_PASSED) << i;
        EXPECT_EQ(figures.pairs[i]["mismatch_seen"], 0) << i;
    }
    EXPECT_EQ(figures.sweep["restore"], CCI_RESTORE_COMPLETE);
}

TEST_F(DriverTest, the_sweeps_refused_writes_come_back_by_cluster_with_an_incomplete_restore)
{
    // Every write of the mid cluster's minimum is refused: one per lock of the sweep (four a
    // pass), and the restore's, which leaves it incomplete.
    ASSERT_TRUE(rig::fault("write-error devices/system/cpu/cpufreq/policy4/scaling_min_freq EBUSY"));
    child_result result = wait_child(host({"pressure", "0", "1", "figures", "domains"}), kRunLimit);
    ASSERT_TRUE(result.ended) << result.output;
    printed_figures figures = figures_of(result.output);
    ASSERT_TRUE(figures.present) << result.output;
    EXPECT_EQ(figures.run["state"], CCI_RUN_COMPLETED);
    EXPECT_EQ(figures.run["result"], -1);
    EXPECT_EQ(figures.sweep["result"], -1);
    long long passes = passes_in(rig::journal());
    ASSERT_GE(passes, 1);
    EXPECT_EQ(figures.sweep["passes"], passes);
    EXPECT_EQ(figures.sweep["refused0"], 0);
    EXPECT_EQ(figures.sweep["refused1"], 4 * passes);
    EXPECT_EQ(figures.sweep["refused2"], 0);
    EXPECT_EQ(figures.sweep["restore"], CCI_RESTORE_INCOMPLETE);
    // The mid cluster's one policy has them; its maximum writes were taken, so it was swept.
    ASSERT_TRUE(figures.domains_present) << result.output;
    ASSERT_EQ(figures.domain_policies.size(), 3u);
    for (fields &policy : figures.domain_policies) {
        EXPECT_EQ(policy["swept"], 1) << policy["policy"];
        EXPECT_EQ(policy["windows"], 4 * passes) << policy["policy"];
        EXPECT_EQ(policy["refused_writes"], policy["policy"] == 4 ? 4 * passes : 0) << policy["policy"];
    }
    for (size_t i = 0; i < figures.pairs.size(); ++i) {
        EXPECT_EQ(figures.pairs[i]["outcome"], CCI_PAIR_PASSED) << i;
    }
}

TEST_F(DriverTest, a_stopped_runs_figures_are_those_of_what_ran_marked_stopped)
{
    child_process child = host({"pressure", "0", "600", "handler=TERM", "figures", "domains"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    // Past the pairs' first time check, where a pair's cycles are counted.
    ASSERT_TRUE(wait_until([] { return passes_in(rig::journal()) >= 1; }, 30));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kRunLimit);
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    printed_figures figures = figures_of(result.output);
    ASSERT_TRUE(figures.present) << result.output;
    EXPECT_EQ(figures.run["state"], CCI_RUN_STOPPED);
    EXPECT_EQ(figures.run["stop_signal"], SIGTERM);
    EXPECT_EQ(figures.run["result"], -1);
    ASSERT_EQ(figures.pairs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        fields &pair = figures.pairs[i];
        EXPECT_EQ(pair["outcome"], CCI_PAIR_STOPPED) << i;
        EXPECT_EQ(pair["cpux"], kPhonePairs[i].first) << i;
        EXPECT_GE(pair["cycles"], 10) << i;
        EXPECT_GT(pair["elapsed_usec"], 0) << i;
        EXPECT_LE(pair["elapsed_usec"], figures.run["elapsed_usec"]) << i;
    }
    auto journal = rig::journal();
    EXPECT_EQ(figures.sweep["state"], CCI_SWEEP_RAN);
    EXPECT_EQ(figures.sweep["passes"], passes_in(journal));
    EXPECT_EQ(figures.sweep["restore"], CCI_RESTORE_COMPLETE);
    // Every whole pass locked each policy four times; the pass the stop cut may have begun more.
    EXPECT_EQ(figures.domains["state"], CCI_RUN_STOPPED);
    EXPECT_EQ(figures.domains["idle"], CCI_IDLE_SWITCHED);
    ASSERT_EQ(figures.domain_policies.size(), 3u);
    for (fields &policy : figures.domain_policies) {
        EXPECT_GE(policy["windows"], 4 * figures.sweep["passes"]) << policy["policy"];
        EXPECT_LE(policy["windows"], 4 * (figures.sweep["passes"] + 1)) << policy["policy"];
    }
    expect_device_put_back(journal, kPhone);
}

TEST_F(DriverTest, a_run_refused_because_the_pair_count_is_too_large_says_so_in_its_figures)
{
    child_result result = wait_child(host({"pressure", "0", "1", "pairs=4", "figures", "domains"}), kRunLimit);
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    printed_figures figures = figures_of(result.output);
    ASSERT_TRUE(figures.present) << result.output;
    EXPECT_EQ(figures.run["state"], CCI_RUN_REFUSED);
    EXPECT_EQ(figures.run["result"], -1);
    for (fields &pair : figures.pairs) {
        EXPECT_EQ(pair["outcome"], CCI_PAIR_NOT_STARTED);
    }
    EXPECT_EQ(figures.sweep["state"], CCI_SWEEP_NOT_RUN);
    EXPECT_EQ(figures.domains["state"], CCI_RUN_REFUSED);
    EXPECT_EQ(figures.domains["idle"], CCI_IDLE_NOT_SWITCHED);
    EXPECT_EQ(figures.domains["policy_count"], 0);
    EXPECT_TRUE(rig::journal().empty());
}

// A cluster slot as the domains' figures give it, with the policies it holds by number (a board of
// two clusters has its second in the big slot, the mid one empty).
struct domain_cluster {
    long long first_cpu;
    long long cpu_count;
    std::vector<long long> policies;
};

struct domain_case {
    const char *what;
    board b;
    const char *entry;
    long long rule;
    std::vector<domain_cluster> clusters;
    // Swept with windows: each policy of the clusters above; otherwise none has any.
    bool swept;
    long long idle;
};

// Each policy of a sweep is locked four times a pass, lowest, highest, highest, lowest; the
// storm steps its own count.
TEST_F(DriverTest, a_pressure_runs_domain_figures_say_its_rule_each_clusters_policies_their_windows_and_the_idle_switch)
{
    const domain_case cases[] = {
        {"packages",
         kPhone,
         "pressure",
         CCI_CLUSTERS_BY_PACKAGE_ID,
         {{0, 4, {0}}, {4, 3, {4}}, {7, 1, {7}}},
         true,
         CCI_IDLE_SWITCHED},
        {"one cpu-map cluster, three policies",
         {"phone_4_3_1_one_cluster", 8, {0, 4, 7}},
         "pressure",
         CCI_CLUSTERS_BY_CPUFREQ_POLICY,
         {{0, 4, {0}}, {4, 3, {4}}, {7, 1, {7}}},
         true,
         CCI_IDLE_SWITCHED},
        {"four domains, the mid cluster two policies",
         {"phone_2_3_2_1_domains", 8, {0, 2, 7}},
         "pressure",
         CCI_CLUSTERS_BY_CPUFREQ_POLICY,
         {{0, 2, {0}}, {2, 5, {2, 5}}, {7, 1, {7}}},
         true,
         CCI_IDLE_SWITCHED},
        {"no cpufreq",
         {"board_no_cpufreq", 8, {0, 4}},
         "pressure",
         CCI_CLUSTERS_BY_PACKAGE_ID,
         {{0, 4, {}}, {0, 0, {}}, {4, 4, {}}},
         false,
         CCI_IDLE_NO_CPUFREQ},
        {"no idle states",
         {"board_4_4_no_cpuidle", 8, {0, 4}},
         "pressure",
         CCI_CLUSTERS_BY_PACKAGE_ID,
         {{0, 4, {0}}, {0, 0, {}}, {4, 4, {4}}},
         true,
         CCI_IDLE_NO_STATES},
        {"the storm, one cpu-map cluster",
         {"phone_4_3_1_one_cluster", 8, {0, 4, 7}},
         "storm",
         CCI_CLUSTERS_BY_CPUFREQ_POLICY,
         {{0, 4, {0}}, {4, 3, {4}}, {7, 1, {7}}},
         true,
         CCI_IDLE_SWITCHED},
    };
    for (const domain_case &c : cases) {
        SCOPED_TRACE(c.what);
        use_board(c.b);
        child_result result = wait_child(host({c.entry, "0", "1", "figures", "domains"}), kRunLimit);
        ASSERT_TRUE(exited_with(result, 0)) << result.output;
        EXPECT_NE(result.output.find("result 0\n"), std::string::npos) << result.output;
        printed_figures figures = figures_of(result.output);
        ASSERT_TRUE(figures.domains_present) << result.output;
        EXPECT_EQ(figures.domains["version"], COHPROBE_FIGURES_VERSION);
        EXPECT_EQ(figures.domains["state"], CCI_RUN_COMPLETED);
        EXPECT_EQ(figures.domains["rule"], c.rule);
        EXPECT_EQ(figures.domains["idle"], c.idle);
        if (c.idle == CCI_IDLE_SWITCHED) {
            EXPECT_GT(figures.domains["idle_states_forbidden"], 0);
        } else {
            EXPECT_EQ(figures.domains["idle_states_forbidden"], 0);
        }
        EXPECT_EQ(figures.domains["policies_not_kept"], 0);
        ASSERT_EQ(figures.domain_clusters.size(), 3u);
        long long policies = 0;
        for (size_t i = 0; i < 3; ++i) {
            fields &cluster = figures.domain_clusters[i];
            const domain_cluster expected = i < c.clusters.size() ? c.clusters[i] : domain_cluster{0, 0, {}};
            EXPECT_EQ(cluster["first_cpu"], expected.first_cpu) << i;
            EXPECT_EQ(cluster["cpu_count"], expected.cpu_count) << i;
            ASSERT_EQ(cluster["policy_count"], static_cast<long long>(expected.policies.size())) << i;
            for (size_t n = 0; n < expected.policies.size(); ++n) {
                const size_t slot = static_cast<size_t>(cluster["first_policy"]) + n;
                ASSERT_LT(slot, figures.domain_policies.size()) << i;
                fields &policy = figures.domain_policies[slot];
                EXPECT_EQ(policy["policy"], expected.policies[n]) << i;
                EXPECT_EQ(policy["cluster"], static_cast<long long>(i));
                EXPECT_EQ(policy["swept"], c.swept ? 1 : 0) << expected.policies[n];
                EXPECT_EQ(policy["refused_writes"], 0) << expected.policies[n];
                if (std::string(c.entry) == "storm") {
                    EXPECT_GT(policy["windows"], 0) << expected.policies[n];
                } else {
                    EXPECT_EQ(policy["windows"], 4 * figures.sweep["passes"]) << expected.policies[n];
                    EXPECT_EQ(policy["windows"] > 0, c.swept) << expected.policies[n];
                }
            }
            policies += static_cast<long long>(expected.policies.size());
        }
        EXPECT_EQ(figures.domains["policy_count"], policies);
        EXPECT_EQ(static_cast<long long>(figures.domain_policies.size()), policies);
    }
}

// A refused idle switch ends the sweep before its first lock: the figures name every policy it
// would have swept, none swept, and the switch refused.
TEST_F(DriverTest, a_refused_idle_switch_says_so_and_leaves_every_policy_unswept)
{
    ASSERT_TRUE(rig::fault("write-error devices/system/cpu/cpu4/cpuidle/state1/disable EBUSY"));
    child_result result = wait_child(host({"pressure", "0", "1", "figures", "domains"}), kRunLimit);
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_NE(result.output.find("result -1\n"), std::string::npos) << result.output;
    printed_figures figures = figures_of(result.output);
    ASSERT_TRUE(figures.domains_present) << result.output;
    EXPECT_EQ(figures.domains["idle"], CCI_IDLE_REFUSED);
    EXPECT_EQ(figures.domains["idle_states_forbidden"], 0);
    ASSERT_EQ(figures.domain_policies.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        fields &policy = figures.domain_policies[i];
        EXPECT_EQ(policy["policy"], kPhone.cluster_first_cpus[i]) << i;
        EXPECT_EQ(policy["swept"], 0) << i;
        EXPECT_EQ(policy["windows"], 0) << i;
    }
}

// Another thread of the host reads the figures while the run goes: the clusters and policies are
// there from the sweep's start, and the windows grow until the run's end.
TEST_F(DriverTest, the_domains_figures_are_read_while_the_run_goes)
{
    child_result result = wait_child(host({"pressure", "0", "1", "watch_domains", "domains"}), kRunLimit);
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    std::map<std::string, std::vector<fields>> printed = printed_fields(result.output);
    ASSERT_EQ(result.output.find("live_domains none"), std::string::npos) << result.output;
    ASSERT_EQ(printed["live_domains"].size(), 1u) << result.output;
    ASSERT_EQ(printed["domains"].size(), 1u) << result.output;
    fields &live = printed["live_domains"][0];
    EXPECT_EQ(live["state"], CCI_RUN_RUNNING);
    EXPECT_EQ(live["rule"], CCI_CLUSTERS_BY_PACKAGE_ID);
    EXPECT_EQ(live["idle"], CCI_IDLE_SWITCHED);
    EXPECT_EQ(live["policy_count"], 3);
    EXPECT_EQ(printed["live_domain_cluster"].size(), 3u);
    EXPECT_EQ(printed["domains"][0]["state"], CCI_RUN_COMPLETED);
    ASSERT_EQ(printed["live_domain_policy"].size(), 3u);
    ASSERT_EQ(printed["domain_policy"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        fields &during = printed["live_domain_policy"][i];
        fields &after = printed["domain_policy"][i];
        EXPECT_EQ(during["policy"], kPhone.cluster_first_cpus[i]) << i;
        EXPECT_GT(after["windows"], 0) << i;
        EXPECT_LT(during["windows"], after["windows"]) << i;
    }
    EXPECT_GT(printed["live_domain_policy"][0]["windows"], 0);
}

TEST_F(DriverTest, a_host_that_ran_no_pressure_run_gets_no_figures)
{
    child_result result = wait_child(host({"kel_rt", "0", "0", "figures", "domains"}), kRunLimit);
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    EXPECT_NE(result.output.find("figures -1\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("domains -1\n"), std::string::npos) << result.output;
}

} // namespace

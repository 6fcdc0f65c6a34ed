// The DVFS storm on the emulated storm board: a policy of 4 operating points (policy0, CPUs 0-3)
// and one of 20 (policy4, CPUs 4-7), both with the kernel's cpufreq statistics, policy4's
// transition table too wide for the kernel to print.
#include "common/device_lock.h"
#include "common/dvfs_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using cohprobe_test::capture_stdout;
using namespace dvfs_test;

namespace {

constexpr char kStormBoard[] = "board_storm";
// Two clusters of 4: 0-3 and 4-7.
const cpu_topo_config kStormTopology = {
    {1, 0, 1}, {0, 0, 4}, {4, 0, 4}, 1, {0, 0, 0}, {4, 0, 0},
};

struct PolicyOnBoard {
    int cpu;
    std::vector<uint32_t> freq;
};

std::vector<uint32_t> big_points()
{
    std::vector<uint32_t> freq;
    for (uint32_t f = 400000; f <= 2300000; f += 100000) {
        freq.push_back(f);
    }
    return freq;
}

const PolicyOnBoard kPolicies[] = {
    {0, {300000, 600000, 900000, 1200000}},
    {4, big_points()},
};

class StormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)rig::require_inside_or_die();
        saved_topology_ = g_cpu_topo_config;
        g_cpu_topo_config = kStormTopology;
        ASSERT_TRUE(rig::load_fixture(kStormBoard)) << rig::last_error();
        ASSERT_TRUE(rig::journal_clear());
        ASSERT_TRUE(rig::log_clear());
        // A record that an earlier test's storm left (its end refused, or the storm killed with
        // its guardian) belongs to that test's device.
        (void)unlink(kChangeRecord);
    }

    void TearDown() override
    {
        (void)rig::clear_faults();
        g_cpu_topo_config = saved_topology_;
    }

    cpu_topo_config saved_topology_ = {};
};

// What a storm must leave as it found it: both limits of each policy and every idle switch.
std::map<std::string, std::string> device_settings()
{
    std::map<std::string, std::string> settings;
    for (const PolicyOnBoard &policy : kPolicies) {
        for (const char *node : {"scaling_min_freq", "scaling_max_freq"}) {
            std::string path = cpufreq_node(policy.cpu, node);
            settings[path] = rig::read_node(path);
        }
    }
    for (int cpu = 0; cpu < 8; ++cpu) {
        for (int state = 0; state < 3; ++state) {
            settings[idle_node(cpu, state)] = rig::read_node(idle_node(cpu, state));
        }
    }
    return settings;
}

struct Step {
    uint32_t freq;
    uint64_t first_ns;
    uint64_t last_ns;
};

// The steps of one policy as the journal shows them: two writes of one value, one to each limit.
// The run's end (three writes of the limits found) is left out by taking whole pairs only until the
// first write that does not pair up.
std::vector<Step> steps_in_journal(const std::vector<rig::JournalEntry> &journal, int cpu)
{
    const std::string min = cpufreq_node(cpu, "scaling_min_freq");
    const std::string max = cpufreq_node(cpu, "scaling_max_freq");
    std::vector<rig::JournalEntry> writes = entries_on(journal, {min, max});
    std::vector<Step> steps;
    for (size_t i = 0; i + 1 < writes.size(); i += 2) {
        if (writes[i].path == writes[i + 1].path || writes[i].bytes != writes[i + 1].bytes) {
            break;
        }
        steps.push_back({static_cast<uint32_t>(std::stoul(writes[i].bytes)), writes[i].mono_ns, writes[i + 1].mono_ns});
    }
    return steps;
}

std::set<std::pair<uint32_t, uint32_t>> pairs_of(const std::vector<Step> &steps)
{
    std::set<std::pair<uint32_t, uint32_t>> pairs;
    for (size_t i = 1; i < steps.size(); ++i) {
        if (steps[i - 1].freq != steps[i].freq) {
            pairs.insert({steps[i - 1].freq, steps[i].freq});
        }
    }
    return pairs;
}

// The errno of a read of the node, 0 when it reads.
int read_errno(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    char text[8192];
    ssize_t got = read(fd, text, sizeof(text));
    int error = got < 0 ? errno : 0;
    (void)close(fd);
    return error;
}

dvfs_storm_figures storm_figures()
{
    dvfs_storm_figures figures = {};
    EXPECT_EQ(get_dvfs_storm_figures(&figures), 0);
    return figures;
}

// ---- every pair, and the device as found --------------------------------------------------------

TEST_F(StormTest, every_ordered_pair_is_crossed_on_4_and_on_20_points_and_the_device_is_put_back)
{
    const auto before = device_settings();
    int32_t result = -1;
    std::string out = capture_stdout([&] { result = dvfs_storm_ap(4, 1000); });
    EXPECT_EQ(result, 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(device_settings(), before);

    const dvfs_storm_figures figures = storm_figures();
    EXPECT_EQ(figures.version, static_cast<uint32_t>(COHPROBE_STORM_FIGURES_VERSION));
    EXPECT_EQ(figures.state, DVFS_STORM_DONE);
    EXPECT_EQ(figures.result, 0);
    ASSERT_EQ(figures.policy_count, 2u);
    const auto journal = rig::journal();
    for (size_t i = 0; i < 2; ++i) {
        const PolicyOnBoard &board = kPolicies[i];
        const dvfs_storm_policy_figures &policy = figures.policies[i];
        SCOPED_TRACE("policy of cpu" + std::to_string(board.cpu));
        const uint32_t n = static_cast<uint32_t>(board.freq.size());
        EXPECT_EQ(policy.first_cpu, board.cpu);
        EXPECT_EQ(policy.points, n);
        EXPECT_EQ(policy.dwell_usec, 1000u);
        EXPECT_EQ(policy.dwell_source, DVFS_STORM_DWELL_GIVEN);
        EXPECT_EQ(policy.pairs_total, n * (n - 1));
        EXPECT_EQ(policy.pairs_crossed, n * (n - 1));
        // The 20-point table is wider than a page: the kernel does not print it.
        EXPECT_EQ(read_errno(cpufreq_node(board.cpu, "stats/trans_table")), n == 4 ? 0 : EFBIG);
        EXPECT_EQ(policy.pairs_source, n == 4 ? DVFS_STORM_PAIRS_TRANS_TABLE : DVFS_STORM_PAIRS_STEPS);
        EXPECT_EQ(policy.refused_writes, 0u);
        EXPECT_EQ(policy.result, 0);
        EXPECT_EQ(policy.steps_made, policy.steps_asked);
        // Each step moves the current frequency but the first, which holds the point it found.
        EXPECT_EQ(policy.kernel_counted, 1);
        EXPECT_EQ(policy.kernel_transitions, policy.steps_made - 1);
        EXPECT_EQ(rig::read_node(cpufreq_node(board.cpu, "stats/total_trans")),
                  std::to_string(policy.kernel_transitions) + "\n");

        // The journal, read on its own, shows the same: every ordered pair of listed points, and
        // each step held at least its dwell before the next one began.
        std::vector<Step> steps = steps_in_journal(journal, board.cpu);
        EXPECT_EQ(steps.size(), policy.steps_made);
        EXPECT_EQ(pairs_of(steps).size(), n * (n - 1));
        for (const auto &[from, to] : pairs_of(steps)) {
            EXPECT_NE(std::find(board.freq.begin(), board.freq.end(), from), board.freq.end());
            EXPECT_NE(std::find(board.freq.begin(), board.freq.end(), to), board.freq.end());
        }
        for (size_t k = 1; k < steps.size(); ++k) {
            ASSERT_GE(steps[k].first_ns - steps[k - 1].last_ns, 1'000'000u) << "step " << k;
        }
    }
}

TEST_F(StormTest, limits_found_capped_are_put_back_capped)
{
    // A cap the device or a person set: policy0 at most 900000, policy4 at least 1000000.
    ASSERT_TRUE(rig::set_node("devices/system/cpu/cpufreq/policy0/scaling_max_freq", "900000\n"));
    ASSERT_TRUE(rig::set_node("devices/system/cpu/cpufreq/policy4/scaling_min_freq", "1000000\n"));
    const auto before = device_settings();
    int32_t result = -1;
    std::string out = capture_stdout([&] { result = dvfs_storm_ap(1, 1000); });
    EXPECT_EQ(result, 0) << out;
    EXPECT_EQ(device_settings(), before);
    EXPECT_EQ(rig::read_node("devices/system/cpu/cpufreq/policy0/scaling_max_freq"), "900000\n");
    EXPECT_EQ(rig::read_node("devices/system/cpu/cpufreq/policy4/scaling_min_freq"), "1000000\n");
    // The storm still walks every listed point, not only those inside the cap.
    EXPECT_EQ(storm_figures().policies[0].points, 4u);
}

TEST_F(StormTest, policies_step_at_the_same_time)
{
    int32_t result = -1;
    (void)capture_stdout([&] { result = dvfs_storm_ap(1, 1000); });
    EXPECT_EQ(result, 0);
    const auto journal = rig::journal();
    std::vector<Step> little = steps_in_journal(journal, 0);
    std::vector<Step> big = steps_in_journal(journal, 4);
    ASSERT_GE(little.size(), 2u);
    ASSERT_GE(big.size(), 2u);
    // Neither waits for the other: each one's steps begin before the other's end.
    EXPECT_LT(little.front().first_ns, big.back().last_ns);
    EXPECT_LT(big.front().first_ns, little.back().last_ns);
}

TEST_F(StormTest, figures_read_by_another_thread_while_the_storm_runs_show_it_counting)
{
    std::atomic<bool> done{false};
    std::vector<dvfs_storm_figures> running;
    std::thread reader([&] {
        while (!done.load()) {
            dvfs_storm_figures figures = {};
            if (get_dvfs_storm_figures(&figures) == 0 && figures.state == DVFS_STORM_RUNNING) {
                running.push_back(figures);
            }
            (void)usleep(50000);
        }
    });
    int32_t result = -1;
    // Two seconds: the kernel's counts are read once a second while it runs.
    (void)capture_stdout([&] { result = dvfs_storm_ap(2, 1000); });
    done.store(true);
    reader.join();
    EXPECT_EQ(result, 0);
    ASSERT_GE(running.size(), 5u);
    const dvfs_storm_figures &first = running.front();
    const dvfs_storm_figures &last = running.back();
    EXPECT_EQ(last.result, -1) << "no result while it runs";
    EXPECT_EQ(last.policy_count, 2u);
    EXPECT_EQ(last.policies[1].points, 20u);
    EXPECT_GT(last.policies[1].steps_asked, first.policies[1].steps_asked);
    EXPECT_GT(last.elapsed_usec, first.elapsed_usec);
    const dvfs_storm_figures end = storm_figures();
    EXPECT_EQ(end.state, DVFS_STORM_DONE);
    EXPECT_GE(end.policies[1].steps_asked, last.policies[1].steps_asked);

    // The kernel's counts so far: none before the first reading, then growing, never past the
    // end's. The 4-point table is read too; the 20-point one is too wide to print, so its pairs
    // wait for the end, which counts the steps.
    EXPECT_EQ(first.policies[0].kernel_counted, 0);
    EXPECT_EQ(first.policies[0].pairs_source, DVFS_STORM_PAIRS_NONE);
    for (size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE("policy " + std::to_string(p));
        uint64_t seen = 0;
        for (const dvfs_storm_figures &figures : running) {
            const dvfs_storm_policy_figures &policy = figures.policies[p];
            if (policy.kernel_counted == 0) {
                EXPECT_EQ(seen, 0u) << "a count once read stays";
                continue;
            }
            EXPECT_GE(policy.kernel_transitions, seen);
            seen = policy.kernel_transitions;
            // (The state says running until the storm has put the device back: its last
            // figures may already hold the end's counts, the steps' pairs among them.)
            if (p == 0) {
                EXPECT_EQ(policy.pairs_source, DVFS_STORM_PAIRS_TRANS_TABLE);
            } else {
                EXPECT_NE(policy.pairs_source, DVFS_STORM_PAIRS_TRANS_TABLE);
            }
        }
        EXPECT_GT(seen, 0u) << "the kernel's count read while the storm ran";
        EXPECT_LE(seen, end.policies[p].kernel_transitions);
    }
    // The first reading came while the steppers stepped on: the end counts more.
    EXPECT_TRUE(std::any_of(running.begin(), running.end(), [&](const dvfs_storm_figures &figures) {
        return figures.policies[0].kernel_counted != 0 &&
               figures.policies[0].kernel_transitions < end.policies[0].kernel_transitions;
    }));
    EXPECT_GT(last.policies[0].pairs_crossed, 0u);
    EXPECT_LE(last.policies[0].pairs_crossed, end.policies[0].pairs_crossed);
}

// ---- the write order ----------------------------------------------------------------------------

TEST_F(StormTest, the_rule_refuses_a_minimum_above_the_maximum_where_the_kernel_did)
{
    ASSERT_TRUE(rig::fault("refuse-inverted-limits devices/system/cpu/cpufreq/policy*/scaling_m*_freq"));
    ASSERT_TRUE(rig::set_node("devices/system/cpu/cpufreq/policy0/scaling_max_freq", "600000\n"));
    (void)capture_stdout([&] {
        EXPECT_EQ(write_str_to_node("/sys/devices/system/cpu/cpu0/cpufreq/scaling_min_freq", "900000"), -1);
        EXPECT_EQ(write_str_to_node("/sys/devices/system/cpu/cpu0/cpufreq/scaling_min_freq", "600000"), 0);
        EXPECT_EQ(write_str_to_node("/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "300000"), -1);
    });
    EXPECT_EQ(rig::read_node("devices/system/cpu/cpufreq/policy0/scaling_min_freq"), "600000\n");
    EXPECT_EQ(rig::read_node("devices/system/cpu/cpufreq/policy0/scaling_max_freq"), "600000\n");
}

TEST_F(StormTest, no_write_of_the_storm_leaves_the_minimum_above_the_maximum)
{
    ASSERT_TRUE(rig::fault("refuse-inverted-limits devices/system/cpu/cpufreq/policy*/scaling_m*_freq"));
    const auto before = device_settings();
    int32_t result = -1;
    std::string out = capture_stdout([&] { result = dvfs_storm_ap(2, 1000); });
    EXPECT_EQ(result, 0) << out;
    EXPECT_EQ(device_settings(), before);
    const dvfs_storm_figures figures = storm_figures();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(figures.policies[i].refused_writes, 0u) << "policy " << i;
        EXPECT_GT(figures.policies[i].steps_made, figures.policies[i].pairs_total / 2) << "policy " << i;
    }
    for (const auto &entry : rig::journal()) {
        EXPECT_EQ(entry.status, "ok") << entry.path << " <- " << entry.bytes;
    }
}

// ---- the dwell ----------------------------------------------------------------------------------

struct DwellCase {
    const char *name;
    uint32_t given_usec;
    const char *latency; // policy0's cpuinfo_transition_latency; null: not there
    uint32_t usec;
    dvfs_storm_dwell_source source;
};

void PrintTo(const DwellCase &c, std::ostream *out)
{
    *out << c.name;
}

class StormDwellTest : public StormTest, public ::testing::WithParamInterface<DwellCase> {};

TEST_P(StormDwellTest, dwell_of_a_policy)
{
    const DwellCase &c = GetParam();
    const std::string latency = "devices/system/cpu/cpufreq/policy0/cpuinfo_transition_latency";
    if (c.latency == nullptr) {
        ASSERT_TRUE(rig::remove_node(latency));
    } else {
        ASSERT_TRUE(rig::set_node(latency, c.latency));
    }
    int32_t result = -1;
    std::string out = capture_stdout([&] { result = dvfs_storm_ap(0, c.given_usec); });
    EXPECT_EQ(result, 0) << out;
    const dvfs_storm_figures figures = storm_figures();
    EXPECT_EQ(figures.policies[0].dwell_usec, c.usec);
    EXPECT_EQ(figures.policies[0].dwell_source, c.source);
    // policy4 says 100 us: held 1 ms, unless a dwell was given.
    EXPECT_EQ(figures.policies[1].dwell_usec, c.given_usec != 0 ? c.given_usec : 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StormDwellTest,
    ::testing::Values(DwellCase{"from_the_latency", 0, "2000000\n", 2000, DVFS_STORM_DWELL_LATENCY},
                      DwellCase{"given", 10000, "2000000\n", 10000, DVFS_STORM_DWELL_GIVEN},
                      DwellCase{"no_latency_node", 0, nullptr, 200000, DVFS_STORM_DWELL_UNKNOWN},
                      DwellCase{"kernel_cannot_say", 0, "4294967295\n", 200000, DVFS_STORM_DWELL_UNKNOWN},
                      DwellCase{"below_a_millisecond", 0, "50000\n", 1000, DVFS_STORM_DWELL_FLOOR}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StormTest, each_step_is_held_for_the_policys_own_latency)
{
    // policy0 says 20 ms; its steps are at least that far apart.
    ASSERT_TRUE(rig::set_node("devices/system/cpu/cpufreq/policy0/cpuinfo_transition_latency", "20000000\n"));
    int32_t result = -1;
    (void)capture_stdout([&] { result = dvfs_storm_ap(1, 0); });
    EXPECT_EQ(result, 0);
    std::vector<Step> steps = steps_in_journal(rig::journal(), 0);
    ASSERT_GE(steps.size(), 3u);
    // A second of 20 ms holds: some 50 steps at most.
    EXPECT_LE(steps.size(), 51u);
    for (size_t k = 1; k < steps.size(); ++k) {
        EXPECT_GE(steps[k].first_ns - steps[k - 1].last_ns, 20'000'000u) << "step " << k;
    }
}

// ---- refusals -----------------------------------------------------------------------------------

TEST_F(StormTest, a_policy_that_refuses_every_write_fails_the_storm_and_the_other_storms_on)
{
    ASSERT_TRUE(rig::fault("write-error devices/system/cpu/cpufreq/policy4/scaling_m*_freq EBUSY"));
    const auto before = device_settings();
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = dvfs_storm_ap(1, 1000); });
    EXPECT_EQ(result, -1);
    EXPECT_NE(out.find("/sys/devices/system/cpu/cpufreq/policy4 took none of the storm's writes (errno 16), stepped "
                       "no further"),
              std::string::npos)
        << out;
    EXPECT_EQ(device_settings(), before);
    const dvfs_storm_figures figures = storm_figures();
    EXPECT_EQ(figures.result, -1);
    EXPECT_EQ(figures.policies[1].result, -1);
    EXPECT_EQ(figures.policies[1].steps_asked, 1u);
    EXPECT_EQ(figures.policies[1].steps_made, 0u);
    EXPECT_EQ(figures.policies[1].refused_writes, 2u);
    EXPECT_EQ(figures.policies[1].first_refused_errno, EBUSY);
    EXPECT_EQ(figures.policies[0].result, 0);
    EXPECT_GT(figures.policies[0].steps_made, 12u);
}

TEST_F(StormTest, a_limit_node_that_cannot_be_opened_refuses_the_storm_before_any_write)
{
    ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpufreq/policy4/scaling_max_freq"));
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = dvfs_storm_ap(1, 1000); });
    EXPECT_EQ(result, -1);
    EXPECT_NE(out.find("scaling_max_freq open fail errno 13, storm refused"), std::string::npos) << out;
    EXPECT_TRUE(rig::journal().empty());
    EXPECT_EQ(storm_figures().state, DVFS_STORM_REFUSED);
}

// ---- whatever ends the storm --------------------------------------------------------------------

TEST_F(StormTest, a_storm_killed_with_sigkill_is_put_back_by_its_guardian_and_nothing_writes_after_it)
{
    const auto before = device_settings();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(dvfs_storm_ap(30, 1000) == 0 ? 0 : 1);
    }
    // Killed once both policies are stepping.
    for (int i = 0; i < 500; ++i) {
        auto journal = rig::journal();
        if (steps_in_journal(journal, 0).size() > 5 && steps_in_journal(journal, 4).size() > 5) {
            break;
        }
        (void)usleep(10000);
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The guardian puts the device back, then nothing more is written.
    bool back = false;
    for (int i = 0; i < 500 && !back; ++i) {
        back = device_settings() == before;
        (void)usleep(10000);
    }
    EXPECT_TRUE(back);
    size_t written = rig::journal().size();
    (void)usleep(300000);
    EXPECT_EQ(rig::journal().size(), written) << "a write after the guardian's end";
    EXPECT_EQ(device_settings(), before);
    for (int i = 0; i < 300 && !cohprobe_test::device_lock_free(); ++i) {
        (void)usleep(10000);
    }
}

TEST_F(StormTest, a_stop_signal_puts_the_device_back_and_then_ends_the_process_as_its_default_does)
{
    const auto before = device_settings();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)signal(SIGTERM, SIG_DFL);
        _exit(dvfs_storm_ap(30, 1000) == 0 ? 0 : 1);
    }
    for (int i = 0; i < 500; ++i) {
        if (steps_in_journal(rig::journal(), 4).size() > 5) {
            break;
        }
        (void)usleep(10000);
    }
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_EQ(device_settings(), before);
    // The end came from the storm itself: its last writes are the limits found, by the run's pid.
    const auto journal = rig::journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().path, cpufreq_node(4, "scaling_max_freq"));
    EXPECT_EQ(journal.back().bytes, "2300000");
}

TEST_F(StormTest, one_run_at_a_time_a_second_storm_is_refused_while_one_runs)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(dvfs_storm_ap(2, 1000) == 0 ? 0 : 1);
    }
    for (int i = 0; i < 500 && rig::journal().empty(); ++i) {
        (void)usleep(10000);
    }
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = dvfs_storm_ap(0, 1000); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(storm_figures().state, DVFS_STORM_REFUSED);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const auto &entry : rig::journal()) {
        EXPECT_NE(entry.pid, getpid()) << "the refused storm wrote " << entry.path;
    }
}

TEST_F(StormTest, no_cpufreq_policy_changes_nothing_and_passes)
{
    ASSERT_TRUE(rig::load_fixture("board_no_cpufreq"));
    g_cpu_topo_config = {{1, 0, 1}, {0, 0, 4}, {4, 0, 4}, 1, {0, 0, 0}, {4, 0, 0}};
    int32_t result = -1;
    std::string out = capture_stdout([&] { result = dvfs_storm_ap(0, 0); });
    EXPECT_EQ(result, 0) << out;
    EXPECT_TRUE(rig::journal().empty());
    EXPECT_EQ(storm_figures().state, DVFS_STORM_NO_CPUFREQ);
}

// ---- the heat ------------------------------------------------------------------------------------

// A zone that runs hot for a while during the storm and cools before its end: the figures keep the
// hottest reading, not the last one.
TEST_F(StormTest, the_highest_temperature_during_the_storm_is_in_its_figures)
{
    const std::string zone = "devices/virtual/thermal/thermal_zone0/temp";
    constexpr int32_t kHot = 71500;
    std::atomic<bool> seen_hot{false};
    std::thread heater([&] {
        dvfs_storm_figures figures = {};
        for (int i = 0; i < 200 && (get_dvfs_storm_figures(&figures) != 0 || figures.state != DVFS_STORM_RUNNING);
             ++i) {
            (void)usleep(10000);
        }
        (void)rig::set_node(zone, std::to_string(kHot) + "\n");
        // Until the storm has taken a reading of it (once a second), then cool again.
        for (int i = 0; i < 300 && !seen_hot.load(); ++i) {
            seen_hot.store(get_dvfs_storm_figures(&figures) == 0 && figures.temp_highest == kHot);
            (void)usleep(10000);
        }
        (void)rig::set_node(zone, "30000\n");
    });
    int32_t result = -1;
    (void)capture_stdout([&] { result = dvfs_storm_ap(3, 0); });
    heater.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(seen_hot.load());
    const dvfs_storm_figures end = storm_figures();
    EXPECT_EQ(end.temp_known, 1);
    EXPECT_EQ(end.temp_highest, kHot);
    EXPECT_EQ(rig::read_node("/sys/" + zone), "30000\n") << "cooled before the end";
}

} // namespace

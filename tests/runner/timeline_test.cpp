// cohprobe-run's timeline inside the rig: every line held against the schema of a record, the
// figures it gives against the run's own document and against what the sweep or the storm does to
// the board, and a timeline that cannot be written.
#include "common/child_process.h"
#include "common/sysfs_paths.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using cohprobe_test::child_process;
using cohprobe_test::child_result;
using cohprobe_test::cpufreq_node;
using cohprobe_test::split_lines;
using cohprobe_test::start_child;
using cohprobe_test::wait_child;
using cohprobe_test::wait_until;

using namespace driver_test;

namespace {

constexpr int kRunLimit = 120;

// The board with cpufreq statistics: its current frequencies follow the sweep's limits.
const board kStormBoard = {"board_storm", 8, {0, 4}};

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a shell command prints on standard output and error; *status is pclose's, -1 when nothing
// ran.
std::string printed_by(const std::string &command, int *status)
{
    FILE *tool = popen((command + " 2>&1").c_str(), "r");
    std::string printed;
    char buffer[4096];
    size_t got;
    while (tool != nullptr && (got = fread(buffer, 1, sizeof(buffer), tool)) > 0) {
        printed.append(buffer, got);
    }
    *status = tool == nullptr ? -1 : pclose(tool);
    return printed;
}

// A timeline's records as the check tool printed them: record number (from 1) -> path -> value.
using timeline_records = std::map<int, std::map<std::string, std::string>>;

class TimelineTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        timeline_path_ = pin_log_ + "-timeline";
        error_path_ = pin_log_ + "-stderr";
    }
    void TearDown() override
    {
        (void)unlink(timeline_path_.c_str());
        (void)unlink(error_path_.c_str());
        DriverTest::TearDown();
    }

    // The runner with its standard error in a file of its own; the shell execs it, so the pid is
    // the runner's. The probe is preloaded into the runner alone: under the sanitizers it is built
    // with them, and the shell is not.
    child_process start(const std::vector<std::string> &args)
    {
        std::vector<std::string> shell_args = {
            "-c", "LD_PRELOAD=\"$RUNNER_PRELOAD\" exec \"$0\" \"$@\" 2>\"$RUNNER_STDERR\"", COHPROBE_RUN_PATH};
        shell_args.insert(shell_args.end(), args.begin(), args.end());
        std::vector<std::string> env = probe_env({"RUNNER_STDERR=" + error_path_});
        for (std::string &entry : env) {
            if (entry.rfind("LD_PRELOAD=", 0) == 0) {
                entry = "RUNNER_PRELOAD=" + entry.substr(std::string("LD_PRELOAD=").size());
            }
        }
        return start_child("/bin/sh", shell_args, env);
    }

    child_result run(const std::vector<std::string> &args) { return wait_child(start(args), kRunLimit); }

    std::string errors() const { return read_file(error_path_); }

    // Every line of the timeline checked by the tool; its records.
    ::testing::AssertionResult conforms(timeline_records *records) const
    {
        int status = -1;
        std::string printed = printed_by(
            std::string("python3 ") + TIMELINE_JSON_TOOL + " " + TIMELINE_SCHEMA_PATH + " " + timeline_path_, &status);
        if (status != 0) {
            return ::testing::AssertionFailure() << "the timeline does not conform:\n"
                                                 << printed << "\n"
                                                 << read_file(timeline_path_);
        }
        records->clear();
        const std::regex leaf(R"(^(\d+):([^=]+)=(.*)$)");
        for (const std::string &line : split_lines(printed)) {
            std::smatch m;
            if (std::regex_match(line, m, leaf)) {
                (*records)[std::stoi(m[1])][m[2]] = m[3];
            }
        }
        return ::testing::AssertionSuccess();
    }

    // The page of the run whose JSON document is given, opened in the browser, plots what the
    // timeline holds.
    void expect_page_plots_the_timeline(const std::string &document) const
    {
        std::string document_path = timeline_path_ + "-document";
        std::ofstream(document_path) << document;
        int status = -1;
        std::string printed = printed_by(std::string("python3 ") + REPORT_BROWSER_TEST + " " + REPORT_TOOL +
                                             " --document " + document_path + " --timeline " + timeline_path_,
                                         &status);
        EXPECT_EQ(status, 0) << printed;
        (void)unlink(document_path.c_str());
    }

    std::string timeline_path_;
    std::string error_path_;
};

// The cycles of each pair of a JSON document, in its order.
std::vector<std::string> document_cycles(const std::string &document)
{
    std::vector<std::string> cycles;
    const std::regex field(R"("cycles": (\d+|null))");
    for (std::sregex_iterator it(document.begin(), document.end(), field), end; it != end; ++it) {
        cycles.push_back((*it)[1]);
    }
    return cycles;
}

// Each pair's cycles never go down from one record to the next, and the end's are the document's.
void expect_cycles_follow_the_run(const timeline_records &records, const std::string &document, size_t pairs)
{
    std::vector<std::string> final_cycles = document_cycles(document);
    ASSERT_EQ(final_cycles.size(), pairs) << document;
    for (size_t p = 0; p < pairs; ++p) {
        std::string key = "pairs." + std::to_string(p) + ".cycles";
        long long previous = 0;
        for (const auto &[number, record] : records) {
            auto found = record.find(key);
            if (found == record.end()) {
                continue;
            }
            long long cycles = std::stoll(found->second);
            EXPECT_GE(cycles, previous) << "record " << number << ", pair " << p;
            previous = cycles;
        }
        EXPECT_EQ(records.rbegin()->second.at(key), final_cycles[p]) << "pair " << p;
        EXPECT_GE(previous, 10) << "pair " << p;
    }
}

TEST_F(TimelineTest, a_pressure_runs_timeline_has_a_record_a_second_and_one_at_the_end_that_follow_the_sweep)
{
    use_board(kStormBoard);
    child_result result = run({"--pressure", "--time", "3", "--format", "json", "--timeline", timeline_path_});
    ASSERT_TRUE(exited_with(result, 0)) << result.output << errors();
    timeline_records records;
    ASSERT_TRUE(conforms(&records));
    // One a second while it ran (two passes of 1.6 s at the least), and the end's.
    std::smatch elapsed;
    ASSERT_TRUE(std::regex_search(result.output, elapsed, std::regex(R"("elapsed_seconds": ([0-9.]+))")));
    ASSERT_GE(records.size(), 4u);
    EXPECT_LE(records.size(), static_cast<size_t>(std::stod(elapsed[1])) + 1);
    const auto &last = records.rbegin()->second;
    EXPECT_EQ(last.at("end"), "true");
    EXPECT_EQ(last.at("seconds").substr(0, 4), elapsed[1].str().substr(0, 4));
    EXPECT_EQ(last.at("pairs.0.outcome"), "passed");
    expect_cycles_follow_the_run(records, result.output, 1);

    // Each reading is a frequency its policy lists; the sweep moves them, and each cluster's turn
    // is seen.
    const std::map<std::string, std::vector<std::string>> listed = {
        {"0", words_of(cpufreq_node(0, "scaling_available_frequencies"))},
        {"4", words_of(cpufreq_node(4, "scaling_available_frequencies"))}};
    std::set<std::string> readings;
    std::set<std::string> clusters;
    for (const auto &[number, record] : records) {
        EXPECT_EQ(record.at("mode"), "pressure");
        EXPECT_EQ(record.at("end"), number == records.rbegin()->first ? "true" : "false") << number;
        EXPECT_NE(record.at("highest_millicelsius"), "null") << number;
        for (int p = 0; p < 2; ++p) {
            std::string at = "policies." + std::to_string(p) + ".";
            const std::vector<std::string> &frequencies = listed.at(record.at(at + "policy"));
            std::string freq = record.at(at + "cur_freq_khz");
            EXPECT_NE(std::find(frequencies.begin(), frequencies.end(), freq), frequencies.end())
                << "record " << number << ": " << freq;
            readings.insert(record.at(at + "policy") + "=" + freq);
        }
        EXPECT_EQ(record.count("policies.2.policy"), 0u) << number;
        clusters.insert(record.at("sweep.cluster"));
        EXPECT_EQ(record.at("storm"), "null") << number;
    }
    // Every policy is read in every record. Which of its frequencies a reading finds depends on
    // where in the sweep's 200 ms windows the second falls: the pairs settle first, and samples a
    // second apart can all meet the lowest locks, so the sweep is seen through its cluster below.
    EXPECT_GE(readings.size(), 2u);
    EXPECT_EQ(clusters.count("0"), 1u);
    EXPECT_EQ(clusters.count("2"), 1u);
    EXPECT_EQ(last.at("sweep.cluster"), "null");
    EXPECT_GE(std::stoll(last.at("sweep.passes")), 2);

    // The page of this run, opened in the browser, plots what this timeline holds.
    expect_page_plots_the_timeline(result.output);
}

// A record's leaf, or "(absent)": an object (a storm) has no leaf of its own name.
std::string field(const std::map<std::string, std::string> &record, const std::string &key)
{
    auto found = record.find(key);
    return found == record.end() ? "(absent)" : found->second;
}

// The storm's figures of each policy in a run's JSON document, by first CPU: field -> value.
std::map<std::string, std::map<std::string, std::string>> document_storm_policies(const std::string &document)
{
    std::map<std::string, std::map<std::string, std::string>> policies;
    const std::regex policy(
        R"re(\{"first_cpu": (\d+), "points": \d+, "transitions_asked": (\d+), "steps_made": (\d+), )re"
        R"re("kernel_transitions": (\d+|null), "pairs_crossed": (\d+), "pairs_total": (\d+), )re"
        R"re("pairs_source": "([a-z_]+)", "dwell_usec": (\d+), "dwell_source": "[a-z_]+", )re"
        R"re("refused_writes": (\d+),)re");
    const char *const fields[] = {"transitions_asked", "steps_made",   "kernel_transitions", "pairs_crossed",
                                  "pairs_total",       "pairs_source", "dwell_usec",         "refused_writes"};
    for (std::sregex_iterator it(document.begin(), document.end(), policy), end; it != end; ++it) {
        for (size_t f = 0; f < std::size(fields); ++f) {
            policies[(*it)[1]][fields[f]] = (*it)[f + 2];
        }
    }
    return policies;
}

TEST_F(TimelineTest, a_storm_runs_timeline_counts_each_policys_steps_every_second_and_ends_with_the_kernels_counts)
{
    use_board(kStormBoard);
    child_result result = run(
        {"--pressure", "--storm", "--dwell", "10ms", "--time", "3", "--format", "json", "--timeline", timeline_path_});
    ASSERT_TRUE(exited_with(result, 0)) << result.output << errors();
    timeline_records records;
    ASSERT_TRUE(conforms(&records));
    ASSERT_GE(records.size(), 3u);
    const auto document = document_storm_policies(result.output);
    ASSERT_EQ(document.size(), 2u) << result.output;

    std::map<std::string, long long> previous_steps;
    std::map<std::string, long long> previous_kernel;
    bool pairs_seen_running = false;
    int running = 0;
    for (const auto &[number, record] : records) {
        // The storm takes the sweep's place: there is none in any record.
        EXPECT_EQ(field(record, "sweep"), "null") << number;
        if (field(record, "end") == "true") {
            continue;
        }
        // Until the pairs run the storm has not begun; from then on it runs until the end record.
        if (field(record, "storm") == "null") {
            EXPECT_EQ(running, 0) << "record " << number << ": no storm after one was seen";
            continue;
        }
        ++running;
        EXPECT_EQ(field(record, "storm.state"), "running") << number;
        for (int p = 0; p < 2; ++p) {
            std::string at = "storm.policies." + std::to_string(p) + ".";
            const std::string cpu = field(record, at + "first_cpu");
            ASSERT_EQ(document.count(cpu), 1u) << "record " << number << ": cpu" << cpu;
            EXPECT_EQ(field(record, at + "dwell_usec"), "10000") << number;
            EXPECT_EQ(field(record, at + "dwell_source"), "given") << number;
            EXPECT_EQ(field(record, at + "pairs_total"), document.at(cpu).at("pairs_total")) << number;
            // The kernel's counts, read once a second while the storm runs: null before the
            // first reading, then never falling and never above the end's.
            const std::string kernel = field(record, at + "kernel_transitions");
            if (kernel == "null") {
                EXPECT_EQ(previous_kernel.count(cpu), 0u) << "record " << number << ": cpu" << cpu << " lost its count";
            } else {
                EXPECT_GE(std::stoll(kernel), previous_kernel[cpu]) << "record " << number << ", cpu" << cpu;
                EXPECT_LE(std::stoll(kernel), std::stoll(document.at(cpu).at("kernel_transitions"))) << number;
                previous_kernel[cpu] = std::stoll(kernel);
            }
            // The 20-point table is too wide for the kernel to print: no pairs until the end
            // counts the storm's steps.
            const std::string source = field(record, at + "pairs_source");
            if (cpu == "4" || source == "null") {
                EXPECT_EQ(source, "null") << number;
                EXPECT_EQ(field(record, at + "pairs_crossed"), "null") << number;
            } else {
                EXPECT_EQ(source, "trans_table") << number;
                EXPECT_LE(std::stoll(field(record, at + "pairs_crossed")), 12) << number;
                pairs_seen_running = true;
            }
            long long steps = std::stoll(field(record, at + "steps_made"));
            EXPECT_GE(steps, previous_steps[cpu]) << "record " << number << ", cpu" << cpu;
            EXPECT_LE(steps, std::stoll(field(record, at + "transitions_asked"))) << number;
            EXPECT_LE(steps, std::stoll(document.at(cpu).at("steps_made"))) << number;
            previous_steps[cpu] = steps;
        }
        EXPECT_EQ(record.count("storm.policies.2.first_cpu"), 0u) << number;
    }
    // Two seconds of a three-second storm are seen while it steps, each policy moving in each.
    EXPECT_GE(running, 2);
    EXPECT_GT(previous_steps["0"], 0);
    EXPECT_GT(previous_steps["4"], 0);
    // The kernel's count of each policy, and the little cluster's pairs, seen while it runs.
    EXPECT_GT(previous_kernel["0"], 0);
    EXPECT_GT(previous_kernel["4"], 0);
    EXPECT_TRUE(pairs_seen_running);

    // The end record's storm is the document's: its state and every policy's counts.
    const auto &last = records.rbegin()->second;
    EXPECT_EQ(field(last, "end"), "true");
    EXPECT_EQ(field(last, "storm.state"), "done");
    EXPECT_EQ(field(last, "pairs.0.outcome"), "passed");
    for (int p = 0; p < 2; ++p) {
        std::string at = "storm.policies." + std::to_string(p) + ".";
        const std::string cpu = field(last, at + "first_cpu");
        ASSERT_EQ(document.count(cpu), 1u) << cpu;
        for (const auto &[name, value] : document.at(cpu)) {
            EXPECT_EQ(field(last, at + name), value) << "cpu" << cpu << " " << name;
        }
        // The rig's board counts transitions.
        EXPECT_NE(field(last, at + "kernel_transitions"), "null") << cpu;
    }
    // The little cluster's four points: its trans_table shows every ordered pair crossed.
    EXPECT_EQ(field(last, "storm.policies.0.first_cpu"), "0");
    EXPECT_EQ(field(last, "storm.policies.0.pairs_source"), "trans_table");
    EXPECT_EQ(field(last, "storm.policies.0.pairs_crossed"), "12");
    expect_cycles_follow_the_run(records, result.output, 1);

    // The page of this run plots each policy's steps a second beside the pairs' cycles.
    expect_page_plots_the_timeline(result.output);
}

TEST_F(TimelineTest, a_pair_tests_timeline_counts_its_cycles_with_no_sweep)
{
    child_result result = run({"--pair", "0,4", "--time", "2", "--format", "json", "--timeline", timeline_path_});
    ASSERT_TRUE(exited_with(result, 0)) << result.output << errors();
    timeline_records records;
    ASSERT_TRUE(conforms(&records));
    ASSERT_GE(records.size(), 2u);
    for (const auto &[number, record] : records) {
        EXPECT_EQ(record.at("mode"), "pair");
        EXPECT_EQ(record.at("sweep"), "null") << number;
        EXPECT_EQ(record.at("storm"), "null") << number;
        // The phone's three policies, by number.
        EXPECT_EQ(record.at("policies.0.policy"), "0");
        EXPECT_EQ(record.at("policies.1.policy"), "4");
        EXPECT_EQ(record.at("policies.2.policy"), "7");
        if (record.count("pairs.0.cpus.0") != 0) {
            EXPECT_EQ(record.at("pairs.0.cpus.0"), "0");
            EXPECT_EQ(record.at("pairs.0.cpus.1"), "4");
        }
    }
    EXPECT_EQ(records.rbegin()->second.at("pairs.0.outcome"), "passed");
    expect_cycles_follow_the_run(records, result.output, 1);
}

TEST_F(TimelineTest, a_refused_runs_timeline_is_its_end_record_alone_with_no_pair_and_no_sweep)
{
    use_board({"phone_4_3_1_clusters_cpu4_offline", 8, {0, 4, 7}});
    child_result result = run({"--pressure", "--time", "3", "--format", "json", "--timeline", timeline_path_});
    ASSERT_TRUE(exited_with(result, 1)) << result.output << errors();
    ASSERT_NE(result.output.find("\"run_state\": \"refused\""), std::string::npos) << result.output;
    timeline_records records;
    ASSERT_TRUE(conforms(&records));
    ASSERT_EQ(records.size(), 1u);
    const auto &record = records.begin()->second;
    EXPECT_EQ(record.at("end"), "true");
    EXPECT_EQ(record.at("pairs"), "[]");
    EXPECT_EQ(record.at("sweep"), "null");
}

TEST_F(TimelineTest, a_stopped_runs_timeline_ends_with_the_figures_of_the_stop)
{
    child_process child = start({"--pair", "0,4", "--time", "600", "--format", "json", "--timeline", timeline_path_});
    // Two records a second apart are in the file: the run is well under way.
    ASSERT_TRUE(wait_until([this] { return split_lines(read_file(timeline_path_)).size() >= 2; }, 30));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << result.status;
    timeline_records records;
    ASSERT_TRUE(conforms(&records));
    ASSERT_GE(records.size(), 3u);
    const auto &last = records.rbegin()->second;
    EXPECT_EQ(last.at("end"), "true");
    EXPECT_EQ(last.at("pairs.0.outcome"), "stopped");
    expect_cycles_follow_the_run(records, result.output, 1);
}

struct unwritable_case {
    std::string path;
    std::string line;
    bool runs; // the run itself goes on, and its document is written
};

TEST_F(TimelineTest, a_timeline_that_cannot_be_written_fails_the_run_with_a_line_on_standard_error)
{
    const std::vector<unwritable_case> cases = {
        {"/dev/full", "cohprobe-run: the timeline could not be written to /dev/full: No space left on device", true},
        {"/nonexistent/timeline",
         "cohprobe-run: cannot open the timeline /nonexistent/timeline: No such file or directory", false},
    };
    for (const unwritable_case &c : cases) {
        size_t pinned_before = pins().size();
        child_result result = run({"--pair", "0,4", "--time", "1", "--format", "json", "--timeline", c.path});
        EXPECT_TRUE(exited_with(result, 1)) << c.path << ": " << result.status;
        std::vector<std::string> lines = lines_with(errors(), "timeline");
        ASSERT_EQ(lines.size(), 1u) << c.path << ": " << errors();
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(result.output.find("\"result\": \"pass\"") != std::string::npos, c.runs) << c.path;
        if (!c.runs) {
            // Refused before anything was started: the pair never pinned itself.
            EXPECT_EQ(pins().size(), pinned_before) << c.path;
        }
    }
}

} // namespace

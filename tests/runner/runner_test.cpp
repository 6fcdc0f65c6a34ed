// cohprobe-run, the runner for test harnesses, end to end inside the rig: its usage errors and
// exit statuses, its three formats (the JSON held against its schema, the KTAP read by a parser
// here), its progress lines, and a SIGTERM in the middle of a pressure run.
#include "common/child_process.h"
#include "common/sysfs_paths.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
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

using namespace driver_test;

namespace {

constexpr int kRunLimit = 120;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RunnerTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        error_path_ = pin_log_ + "-stderr";
    }
    void TearDown() override
    {
        (void)unlink(error_path_.c_str());
        DriverTest::TearDown();
    }

    // The runner with its standard error in a file of its own; the shell execs it, so the pid
    // is the runner's. The probe is preloaded into the runner alone: under the sanitizers it is
    // built with them, and the shell is not.
    child_process runner(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {})
    {
        std::vector<std::string> shell_args = {
            "-c", "LD_PRELOAD=\"$RUNNER_PRELOAD\" exec \"$0\" \"$@\" 2>\"$RUNNER_STDERR\"", COHPROBE_RUN_PATH};
        shell_args.insert(shell_args.end(), args.begin(), args.end());
        std::vector<std::string> env = probe_env(extra_env);
        const std::string preload = "LD_PRELOAD=";
        for (std::string &entry : env) {
            if (entry.rfind(preload, 0) == 0) {
                entry = "RUNNER_PRELOAD=" + entry.substr(preload.size());
            }
        }
        env.push_back("RUNNER_STDERR=" + error_path_);
        return start_child("/bin/sh", shell_args, env);
    }

    child_result run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {})
    {
        return wait_child(runner(args, extra_env), kRunLimit);
    }

    std::string errors() const { return read_file(error_path_); }

    std::string error_path_;
};

// ---- usage ------------------------------------------------------------------------------------

struct usage_case {
    std::vector<std::string> args;
    std::string line;
};

TEST_F(RunnerTest, a_usage_error_exits_2_with_one_clear_line_and_touches_nothing)
{
    const std::string tail = " (see --help)\n";
    const std::vector<usage_case> cases = {
        {{}, "cohprobe-run: give --pair X,Y or --pressure"},
        {{"--time", "5"}, "cohprobe-run: give --pair X,Y or --pressure"},
        {{"--pair"}, "cohprobe-run: --pair needs a value"},
        {{"--pair", "1"}, "cohprobe-run: --pair takes two CPU numbers as X,Y, not '1'"},
        {{"--pair", "a,b"}, "cohprobe-run: --pair takes two CPU numbers as X,Y, not 'a,b'"},
        {{"--pair", "-1,2"}, "cohprobe-run: --pair takes two CPU numbers as X,Y, not '-1,2'"},
        {{"--pair", "0,4x"}, "cohprobe-run: --pair takes two CPU numbers as X,Y, not '0,4x'"},
        {{"--pair", "3,3"}, "cohprobe-run: --pair needs two different CPUs, not 3 twice"},
        {{"--pair", "0,8"}, "cohprobe-run: CPU 8 does not exist on this device"},
        {{"--pair", "9,1"}, "cohprobe-run: CPU 9 does not exist on this device"},
        {{"--pressure", "--pair", "0,4"}, "cohprobe-run: --pair and --pressure exclude each other"},
        {{"--pair", "0,4", "--pressure"}, "cohprobe-run: --pair and --pressure exclude each other"},
        {{"--pressure", "--time", "abc"}, "cohprobe-run: --time takes whole seconds from 0 to 4294967295, not 'abc'"},
        {{"--pressure", "--time", "-1"}, "cohprobe-run: --time takes whole seconds from 0 to 4294967295, not '-1'"},
        {{"--pressure", "--time", "4294967296"},
         "cohprobe-run: --time takes whole seconds from 0 to 4294967295, not '4294967296'"},
        {{"--pressure", "--time", ""}, "cohprobe-run: --time takes whole seconds from 0 to 4294967295, not ''"},
        {{"--pressure", "--format", "xml"}, "cohprobe-run: --format is text, ktap or json, not 'xml'"},
        {{"--pressure", "--bogus"}, "cohprobe-run: unknown option '--bogus'"},
        {{"--pressure=1"}, "cohprobe-run: --pressure=1 takes no value"},
        {{"--pressure", "extra"}, "cohprobe-run: unexpected argument 'extra'"},
    };
    for (const usage_case &c : cases) {
        std::string shown;
        for (const std::string &arg : c.args) {
            shown += "'" + arg + "' ";
        }
        child_result result = run(c.args);
        EXPECT_TRUE(exited_with(result, 2)) << shown << result.status;
        EXPECT_EQ(errors(), c.line + tail) << shown;
        EXPECT_EQ(result.output, "") << shown;
    }
    EXPECT_TRUE(rig::journal().empty());
    EXPECT_TRUE(pins().empty());
}

TEST_F(RunnerTest, help_and_version_exit_0_on_standard_output)
{
    child_result help = run({"--help"});
    EXPECT_TRUE(exited_with(help, 0));
    EXPECT_EQ(help.output.rfind("usage: cohprobe-run (--pair X,Y | --pressure)", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("4 skip"), std::string::npos) << help.output;
    child_result version = run({"--pressure", "--version"});
    EXPECT_TRUE(exited_with(version, 0));
    EXPECT_EQ(version.output, "cohprobe-run 0.1.0 (library 0.1.0)\n");
    EXPECT_EQ(errors(), "");
    EXPECT_TRUE(rig::journal().empty());
}

// ---- exit statuses -----------------------------------------------------------------------------

struct status_case {
    const char *what;
    const char *board;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string fault;
    int status;
};

TEST_F(RunnerTest, the_exit_status_is_kselftests_pass_fail_or_skip)
{
    const std::vector<status_case> cases = {
        {"a passing pair", "phone_4_3_1", {"--pair", "0,4", "--time", "0"}, {}, "", 0},
        {"a damaged pair", "phone_4_3_1", {"--pair", "0,4", "--time", "0"}, {"COHPROBE_PROBE_CORRUPT=0"}, "", 1},
        {"a passing pressure run", "phone_4_3_1", {"--pressure", "--time", "0"}, {}, "", 0},
        {"a pressure run with a damaged pair",
         "phone_4_3_1",
         {"--pressure", "--time", "0"},
         {"COHPROBE_PROBE_CORRUPT=7"},
         "",
         1},
        {"a pressure run without cpufreq", "board_no_cpufreq", {"--pressure", "--time", "0"}, {}, "", 4},
        {"a pressure run not allowed to write the limits",
         "phone_4_3_1",
         {"--pressure", "--time", "0"},
         {},
         "readonly devices/system/cpu/cpu4/cpufreq/scaling_max_freq",
         4},
        {"a skip in json", "board_no_cpufreq", {"--pressure", "--format", "json"}, {}, "", 4},
    };
    for (const status_case &c : cases) {
        use_board({c.board, 8, {0}});
        if (!c.fault.empty()) {
            ASSERT_TRUE(rig::fault(c.fault)) << c.fault;
        }
        size_t pins_before = pins().size();
        child_result result = run(c.args, c.env);
        EXPECT_TRUE(exited_with(result, c.status)) << c.what << ": status " << result.status << "\n" << result.output;
        if (c.status == 4) {
            // Skipped before anything was started or written.
            EXPECT_TRUE(rig::journal().empty()) << c.what;
            EXPECT_EQ(pins().size(), pins_before) << c.what;
        }
        (void)rig::clear_faults();
    }
}

TEST_F(RunnerTest, a_skip_says_why_in_the_text)
{
    use_board({"board_no_cpufreq", 8, {0}});
    child_result result = run({"--pressure", "--time", "0"});
    EXPECT_TRUE(exited_with(result, 4));
    auto lines = split_lines(result.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[cohprobe-run]skip: no cpufreq frequency list for CPU 0, nothing to sweep");
}

// ---- text --------------------------------------------------------------------------------------

TEST_F(RunnerTest, the_text_is_the_commands_lines_then_a_table_of_the_pairs)
{
    child_result result = run({"--pressure", "--time", "0"});
    ASSERT_TRUE(exited_with(result, 0)) << result.output;
    std::vector<std::string> lines = run_lines(result.output);
    ASSERT_EQ(lines.size(), 7u) << result.output;
    EXPECT_EQ(lines[0], "[main]cci pressure test pass!");
    EXPECT_EQ(lines[1].rfind("pair  cpus", 0), 0u) << lines[1];
    const std::regex row(R"(^([123]) +(\d+,\d+) +pass +(\d+) +(\d+\.\d{3}) +(\d+\.\d) +-$)");
    const char *cpus[] = {"0,4", "4,7", "7,0"};
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[2 + i], m, row)) << lines[2 + i];
        EXPECT_EQ(m[1], std::to_string(i + 1));
        EXPECT_EQ(m[2], cpus[i]);
        EXPECT_GE(std::stoll(m[3]), 10);
    }
    EXPECT_EQ(lines[5].rfind("sweep: ran, ", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6], "restore: complete");
    // The discovery lines come first, as the command prints them.
    EXPECT_EQ(result.output.rfind(discovery_lines_4_3_1().substr(0, 20), 0), 0u) << result.output;
}

// ---- JSON --------------------------------------------------------------------------------------

using json_leaves = std::map<std::string, std::string>;

// The document checked against the schema by the schema tool; its leaves as "path" -> value.
::testing::AssertionResult conforms(const std::string &document, json_leaves *leaves)
{
    char name[] = "/tmp/cohprobe-run-json-XXXXXX";
    int file = mkstemp(name);
    if (file < 0) {
        return ::testing::AssertionFailure() << "no temporary file";
    }
    (void)write(file, document.data(), document.size());
    (void)close(file);
    std::string command = std::string("python3 ") + RUNNER_JSON_TOOL + " " + RUNNER_SCHEMA_PATH + " " + name + " 2>&1";
    FILE *tool = popen(command.c_str(), "r");
    std::string printed;
    char buffer[4096];
    size_t got;
    while (tool != nullptr && (got = fread(buffer, 1, sizeof(buffer), tool)) > 0) {
        printed.append(buffer, got);
    }
    int status = tool == nullptr ? -1 : pclose(tool);
    (void)unlink(name);
    if (status != 0) {
        return ::testing::AssertionFailure() << "does not conform to the schema:\n" << printed << "\n" << document;
    }
    leaves->clear();
    for (const std::string &line : split_lines(printed)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            (*leaves)[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return ::testing::AssertionSuccess();
}

// Leaves that must hold these values, each checked and named on its own.
void expect_leaves(json_leaves &doc, const std::vector<std::pair<std::string, std::string>> &expected)
{
    for (const auto &[path, value] : expected) {
        EXPECT_EQ(doc[path], value) << path;
    }
}

TEST_F(RunnerTest, the_json_of_a_pressure_run_conforms_to_its_schema_and_holds_the_figures)
{
    child_result result = run({"--pressure", "--time", "1", "--format", "json"});
    ASSERT_TRUE(exited_with(result, 0)) << result.output << errors();
    json_leaves doc;
    ASSERT_TRUE(conforms(result.output, &doc));
    expect_leaves(doc, {{"schema_version", "1"},
                        {"mode", "pressure"},
                        {"result", "pass"},
                        {"stopped", "false"},
                        {"run_state", "completed"},
                        {"topology.clusters.2.first_cpu", "7"},
                        {"topology.pairs.1.0", "4"}});
    const char *cpus[][2] = {{"0", "4"}, {"4", "7"}, {"7", "0"}};
    for (int i = 0; i < 3; ++i) {
        std::string pair = "pairs." + std::to_string(i) + ".";
        EXPECT_EQ(doc[pair + "cpus.0"], cpus[i][0]) << i;
        EXPECT_EQ(doc[pair + "cpus.1"], cpus[i][1]) << i;
        EXPECT_EQ(doc[pair + "result"], "pass") << i;
        EXPECT_GE(std::stoll(doc[pair + "cycles"]), 10) << i;
        EXPECT_GE(std::stod(doc[pair + "seconds"]), 1.0) << i;
        EXPECT_GT(std::stod(doc[pair + "cycles_per_second"]), 0.0) << i;
    }
    EXPECT_GE(std::stoll(doc["sweep.passes"]), 1);
    expect_leaves(doc,
                  {{"sweep.state", "ran"}, {"sweep.clusters.1.refused_writes", "0"}, {"restore.result", "complete"}});
    // The phone has thermal zones: both readings are there.
    EXPECT_NE(doc["temperature.start_millicelsius"], "null");
    EXPECT_NE(doc["temperature.end_millicelsius"], "null");
    EXPECT_EQ(doc["library_version"], "0.1.0");
    // The library's own lines went to standard error.
    EXPECT_NE(errors().find("print_topo_and_cci_info"), std::string::npos);
}

TEST_F(RunnerTest, the_json_of_a_failed_pair_names_the_byte_that_differed)
{
    child_result result = run({"--pair", "0,4", "--time", "0", "--format", "json"}, {"COHPROBE_PROBE_CORRUPT=0"});
    ASSERT_TRUE(exited_with(result, 1)) << result.output << errors();
    json_leaves doc;
    ASSERT_TRUE(conforms(result.output, &doc));
    expect_leaves(doc, {{"mode", "pair"},
                        {"result", "fail"},
                        {"pairs.0.result", "fail"},
                        {"pairs.0.outcome", "failed"},
                        {"pairs.0.fail_step", "2"},
                        {"pairs.0.cycles", "1"},
                        {"pairs.0.mismatch.offset", "0"},
                        {"pairs.0.mismatch.expected", "90"},
                        {"pairs.0.mismatch.read", "165"},
                        {"sweep", "null"}});
}

TEST_F(RunnerTest, sigterm_during_a_pressure_run_gives_the_figures_so_far_marked_stopped_and_the_device_back)
{
    child_process child = runner({"--pressure", "--time", "600", "--format", "json"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    // Past a whole pass, so that the pairs have counted their cycles at a time check.
    ASSERT_TRUE(wait_until(
        [] {
            return writes_to(rig::journal(), cpufreq_node(kPhone.cluster_first_cpus.front(), "scaling_min_freq"))
                       .size() >= 5;
        },
        30));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << result.status;
    json_leaves doc;
    ASSERT_TRUE(conforms(result.output, &doc));
    expect_leaves(
        doc,
        {{"result", "fail"}, {"stopped", "true"}, {"stop_signal", std::to_string(SIGTERM)}, {"run_state", "stopped"}});
    for (int i = 0; i < 3; ++i) {
        std::string pair = "pairs." + std::to_string(i) + ".";
        EXPECT_EQ(doc[pair + "outcome"], "stopped") << i;
        EXPECT_GE(std::stoll(doc[pair + "cycles"]), 10) << i;
        EXPECT_GT(std::stod(doc[pair + "seconds"]), 0.0) << i;
    }
    EXPECT_GE(std::stoll(doc["sweep.passes"]), 1);
    EXPECT_EQ(doc["restore.result"], "complete");
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(RunnerTest, sigterm_during_a_pair_test_ends_it_and_gives_its_time_marked_stopped)
{
    child_process child = runner({"--pair", "0,4", "--time", "600", "--format", "json"});
    // Both processes of the pair test have pinned themselves.
    ASSERT_TRUE(wait_until([this] { return pins().size() >= 2; }, 30));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << result.status;
    json_leaves doc;
    ASSERT_TRUE(conforms(result.output, &doc));
    // Its cycles died with its process; its time is the runner's.
    expect_leaves(doc, {{"result", "fail"},
                        {"stopped", "true"},
                        {"pairs.0.outcome", "stopped"},
                        {"pairs.0.cpus.1", "4"},
                        {"pairs.0.cycles", "null"}});
    EXPECT_GT(std::stod(doc["pairs.0.seconds"]), 0.0);
    EXPECT_TRUE(rig::journal().empty());
}

// ---- KTAP --------------------------------------------------------------------------------------

struct ktap_point {
    bool ok;
    int number;
    std::string name;
    std::string directive;
    std::vector<std::string> diagnostics; // the "# " lines since the previous test point
};

struct ktap_document {
    bool versioned = false;
    int planned = -1;
    std::vector<ktap_point> points;
    std::vector<std::string> trailing; // diagnostics after the last test point
    std::vector<std::string> faults;   // lines that are no KTAP
};

// KTAP version 1 at the top level: the version line, the plan, test points and diagnostics.
ktap_document parse_ktap(const std::string &text)
{
    ktap_document doc;
    static const std::regex plan(R"(^1\.\.(\d+)$)");
    static const std::regex point(R"(^(ok|not ok) (\d+) ([^#]*[^# ])(?: # (.*))?$)");
    std::vector<std::string> pending;
    std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        std::smatch m;
        if (i == 0) {
            doc.versioned = line == "KTAP version 1";
        } else if (i == 1 && std::regex_match(line, m, plan)) {
            doc.planned = std::stoi(m[1]);
        } else if (std::regex_match(line, m, point)) {
            doc.points.push_back({m[1] == "ok", std::stoi(m[2]), m[3], m[4], pending});
            pending.clear();
        } else if (line.rfind("# ", 0) == 0) {
            pending.push_back(line.substr(2));
        } else {
            doc.faults.push_back(line);
        }
    }
    doc.trailing = pending;
    return doc;
}

void expect_well_formed(const ktap_document &doc)
{
    EXPECT_TRUE(doc.versioned);
    EXPECT_TRUE(doc.faults.empty()) << doc.faults.front();
    EXPECT_EQ(doc.planned, static_cast<int>(doc.points.size()));
    for (size_t i = 0; i < doc.points.size(); ++i) {
        EXPECT_EQ(doc.points[i].number, static_cast<int>(i + 1));
    }
}

bool has_diagnostic(const ktap_point &point, const std::string &text)
{
    for (const std::string &line : point.diagnostics) {
        if (line == text) {
            return true;
        }
    }
    return false;
}

TEST_F(RunnerTest, the_ktap_has_a_test_point_per_pair_one_for_the_sweep_and_one_for_the_restore)
{
    child_result result = run({"--pressure", "--time", "0", "--format", "ktap"}, {"COHPROBE_PROBE_CORRUPT=4"});
    EXPECT_TRUE(exited_with(result, 1)) << result.output;
    ktap_document doc = parse_ktap(result.output);
    expect_well_formed(doc);
    ASSERT_EQ(doc.points.size(), 5u) << result.output;
    const char *names[] = {"pair_0_4", "pair_4_7", "pair_7_0", "sweep", "restore"};
    const bool oks[] = {true, false, true, true, true};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(doc.points[i].name, names[i]);
        EXPECT_EQ(doc.points[i].ok, oks[i]) << names[i];
        EXPECT_EQ(doc.points[i].directive, "") << names[i];
    }
    EXPECT_TRUE(has_diagnostic(doc.points[1], "pair_4_7 offset 0 expected 0x5a read 0xa5")) << result.output;
    EXPECT_TRUE(has_diagnostic(doc.points[1], "pair_4_7 failed, fail step 2")) << result.output;
    std::smatch m;
    ASSERT_FALSE(doc.points[0].diagnostics.empty());
    const std::string &figures = doc.points[0].diagnostics.back();
    ASSERT_TRUE(std::regex_match(figures, m,
                                 std::regex(R"(^pair_0_4 cycles (\d+) seconds \d+\.\d{6} cycles_per_second \d+\.\d$)")))
        << figures;
    EXPECT_GE(std::stoll(m[1]), 10);
    EXPECT_TRUE(has_diagnostic(doc.points[4], "restore complete"));
    EXPECT_NE(errors().find("CCI pressure test FAIL"), std::string::npos);
}

TEST_F(RunnerTest, a_skip_in_ktap_is_one_skipped_test_point_with_the_reason)
{
    use_board({"board_no_cpufreq", 8, {0}});
    child_result result = run({"--pressure", "--format", "ktap"});
    EXPECT_TRUE(exited_with(result, 4));
    ktap_document doc = parse_ktap(result.output);
    expect_well_formed(doc);
    ASSERT_EQ(doc.points.size(), 1u);
    EXPECT_TRUE(doc.points[0].ok);
    EXPECT_EQ(doc.points[0].directive, "SKIP no cpufreq frequency list for CPU 0, nothing to sweep");
}

// ---- progress ----------------------------------------------------------------------------------

TEST_F(RunnerTest, progress_goes_to_standard_error_at_most_once_a_second_when_asked_for)
{
    child_result asked = run({"--pressure", "--time", "3", "--progress", "--format", "json"});
    ASSERT_TRUE(exited_with(asked, 0));
    json_leaves doc;
    ASSERT_TRUE(conforms(asked.output, &doc));
    double elapsed = std::stod(doc["elapsed_seconds"]);
    const std::regex progress(
        R"(^cohprobe-run: (\d+) s elapsed, (\d+) s left; pair 0,4: \d+ cycles; pair 4,7: \d+ cycles; pair 7,0: \d+ cycles; sweep pass \d+; highest \d+\.\d C$)");
    int count = 0;
    int previous = 0;
    for (const std::string &line : split_lines(errors())) {
        std::smatch m;
        if (line.rfind("cohprobe-run: ", 0) != 0) {
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, progress)) << line;
        int second = std::stoi(m[1]);
        EXPECT_GT(second, previous) << line;
        EXPECT_EQ(second + std::stoi(m[2]), std::max(3, second)) << line;
        previous = second;
        ++count;
    }
    EXPECT_GE(count, 2);
    EXPECT_LE(count, static_cast<int>(elapsed));

    // Standard error here is a file, not a terminal: no progress unless asked for.
    child_result quiet = run({"--pair", "0,4", "--time", "2"});
    ASSERT_TRUE(exited_with(quiet, 0));
    EXPECT_EQ(errors().find("s elapsed"), std::string::npos) << errors();
}

} // namespace

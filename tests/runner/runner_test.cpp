// cohprobe-run, the runner for test harnesses, end to end inside the rig: its usage errors and
// exit statuses, its three formats (the JSON held against its schema, the KTAP read by a parser
// here), its progress lines, and a SIGTERM in the middle of a pressure run.
#include "common/child_process.h"
#include "common/sysfs_paths.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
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

// The sweep of the phone past a whole pass (its first cluster's minimum written a fifth time), so
// that the pairs have counted their cycles at a time check.
bool past_a_whole_pass()
{
    return writes_to(rig::journal(), cpufreq_node(kPhone.cluster_first_cpus.front(), "scaling_min_freq")).size() >= 5;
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
        return runner_in("LD_PRELOAD=\"$RUNNER_PRELOAD\" exec \"$0\" \"$@\" 2>\"$RUNNER_STDERR\"", args, extra_env);
    }

    // The same with a shell script of the test's own around it: "$0" is the runner, "$@" its
    // arguments, $RUNNER_PRELOAD its preload and $RUNNER_STDERR the file for its standard error.
    child_process runner_in(const std::string &script, const std::vector<std::string> &args,
                            const std::vector<std::string> &extra_env = {})
    {
        std::vector<std::string> shell_args = {"-c", script, COHPROBE_RUN_PATH};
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
    const std::string time_error =
        "cohprobe-run: --time takes whole seconds from 0 to 4294967295, or a whole number with s, m or h, not ";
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
        {{"--self-check", "--pair", "0,4"},
         "cohprobe-run: --self-check runs tests of its own: it takes no --pair or --pressure"},
        {{"--pressure", "--self-check"},
         "cohprobe-run: --self-check runs tests of its own: it takes no --pair or --pressure"},
        {{"--pair", "0,4", "--pressure"}, "cohprobe-run: --pair and --pressure exclude each other"},
        {{"--pressure", "--time", "abc"}, time_error + "'abc'"},
        {{"--pressure", "--time", "-1"}, time_error + "'-1'"},
        {{"--pressure", "--time", "4294967296"}, time_error + "'4294967296'"},
        {{"--pressure", "--time", ""}, time_error + "''"},
        {{"--pressure", "--time", "s"}, time_error + "'s'"},
        {{"--pressure", "--time", "5ms"}, time_error + "'5ms'"},
        {{"--pressure", "--time", "5d"}, time_error + "'5d'"},
        {{"--pressure", "--time", " 5m"}, time_error + "' 5m'"},
        {{"--pressure", "--time", "71582789m"}, time_error + "'71582789m'"},
        {{"--pressure", "--time", "1193047h"}, time_error + "'1193047h'"},
        {{"--pressure", "-t", "1"}, "cohprobe-run: unknown option '-t'"},
        {{"-h"}, "cohprobe-run: unknown option '-h'"},
        {{"-V"}, "cohprobe-run: unknown option '-V'"},
        {{"--pressure", "-x"}, "cohprobe-run: unknown option '-x'"},
        {{"--pressure", "-px"}, "cohprobe-run: unknown option '-p'"},
        {{"--pressure", "--format", "xml"}, "cohprobe-run: --format is text, ktap or json, not 'xml'"},
        {{"--pressure", "--bogus"}, "cohprobe-run: unknown option '--bogus'"},
        {{"--pressure=1"}, "cohprobe-run: --pressure=1 takes no value"},
        {{"--pressure", "extra"}, "cohprobe-run: unexpected argument 'extra'"},
        {{"--pair", "0,4", "--every-cpu"}, "cohprobe-run: --every-cpu goes with --pressure"},
        {{"--self-check", "--every-cpu"}, "cohprobe-run: --every-cpu goes with --pressure"},
        {{"--pressure", "--storm", "--every-cpu"}, "cohprobe-run: --every-cpu and --storm exclude each other"},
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
        {"a pressure run without cpufreq", "board_no_cpufreq", {"--pressure", "--time", "0"}, {}, "", 0},
        {"a pressure run with a damaged pair and no cpufreq",
         "board_no_cpufreq",
         {"--pressure", "--time", "0"},
         {"COHPROBE_PROBE_CORRUPT=0"},
         "",
         1},
        {"a pressure run without idle states", "board_4_4_no_cpuidle", {"--pressure", "--time", "0"}, {}, "", 0},
        {"a pressure run not allowed to write the limits",
         "phone_4_3_1",
         {"--pressure", "--time", "0"},
         {},
         "readonly devices/system/cpu/cpu4/cpufreq/scaling_max_freq",
         4},
        {"a skip in json",
         "phone_4_3_1",
         {"--pressure", "--format", "json"},
         {},
         "readonly devices/system/cpu/cpu4/cpufreq/scaling_max_freq",
         4},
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
    ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpu4/cpufreq/scaling_max_freq"));
    child_result result = run({"--pressure", "--time", "0"});
    EXPECT_TRUE(exited_with(result, 4));
    auto lines = split_lines(result.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.back(),
        "[cohprobe-run]skip: not allowed to write /sys/devices/system/cpu/cpu4/cpufreq/scaling_max_freq (Permission "
        "denied); the pressure run needs root");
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

// What a tool prints (standard output and error) when it reads the document from a file: the
// command gets the file's name as its last argument. *status is pclose's, -1 when nothing ran.
std::string tool_reading(const std::string &command, const std::string &document, int *status)
{
    *status = -1;
    char name[] = "/tmp/cohprobe-run-document-XXXXXX";
    int file = mkstemp(name);
    if (file < 0) {
        return "no temporary file";
    }
    (void)write(file, document.data(), document.size());
    (void)close(file);
    std::string line = command + " " + name + " 2>&1";
    FILE *tool = popen(line.c_str(), "r");
    std::string printed;
    char buffer[4096];
    size_t got;
    while (tool != nullptr && (got = fread(buffer, 1, sizeof(buffer), tool)) > 0) {
        printed.append(buffer, got);
    }
    *status = tool == nullptr ? -1 : pclose(tool);
    (void)unlink(name);
    return printed;
}

// The document checked against the schema by the schema tool; its leaves as "path" -> value.
::testing::AssertionResult conforms(const std::string &document, json_leaves *leaves)
{
    int status = -1;
    std::string printed =
        tool_reading(std::string("python3 ") + RUNNER_JSON_TOOL + " " + RUNNER_SCHEMA_PATH, document, &status);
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
    expect_leaves(doc, {{"schema_version", "4"},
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
    // What it stressed: the packages' clusters, each one policy locked four times a pass.
    const std::string windows = std::to_string(4 * std::stoll(doc["sweep.passes"]));
    expect_leaves(doc, {{"domains.cluster_rule", "physical_package_id"},
                        {"domains.idle.switched", "true"},
                        {"domains.idle.state", "switched"},
                        {"domains.policies_not_kept", "0"}});
    const char *firsts[] = {"0", "4", "7"};
    for (int i = 0; i < 3; ++i) {
        std::string cluster = "domains.clusters." + std::to_string(i) + ".";
        expect_leaves(doc, {{cluster + "index", std::to_string(i)},
                            {cluster + "first_cpu", firsts[i]},
                            {cluster + "policies.0.policy", firsts[i]},
                            {cluster + "policies.0.swept", "true"},
                            {cluster + "policies.0.windows", windows},
                            {cluster + "policies.0.refused_writes", "0"}});
        EXPECT_EQ(doc.count(cluster + "policies.1.policy"), 0u) << i;
    }
    // The phone has thermal zones: both readings are there.
    EXPECT_NE(doc["temperature.start_millicelsius"], "null");
    EXPECT_NE(doc["temperature.end_millicelsius"], "null");
    EXPECT_EQ(doc["library_version"], "0.1.0");
    // The library's own lines went to standard error.
    EXPECT_NE(errors().find("print_topo_and_cci_info"), std::string::npos);
}

// ---- run metadata --------------------------------------------------------------------------------

std::string utc_now()
{
    time_t now = time(nullptr);
    struct tm utc;
    char text[32];
    (void)gmtime_r(&now, &utc);
    (void)strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A JSON list of the leaves path.0, path.1, ... as "a,b,c"; "[]" for an empty list.
std::string list_at(json_leaves &doc, const std::string &path)
{
    if (doc.count(path) != 0) {
        return doc[path];
    }
    std::string joined;
    for (int i = 0; doc.count(path + "." + std::to_string(i)) != 0; ++i) {
        joined += (i == 0 ? "" : ",") + doc[path + "." + std::to_string(i)];
    }
    return joined;
}

struct metadata_case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> nodes; // put on the board before the run
    int offline_cpu;                                        // -1: every CPU online
    std::string board;                                      // "" for none
    std::string online_cpus;
    bool swept;
    std::string idle_off_before; // "cpu/state" already off before the run, never switched
};

TEST_F(RunnerTest, the_json_says_when_and_where_it_ran_and_what_the_sweep_set)
{
    const std::string dt_model = "firmware/devicetree/base/model";
    const std::string dmi_product = "class/dmi/id/product_name";
    const std::vector<std::string> pressure = {"--pressure", "--time", "0", "--format", "json"};
    const std::vector<std::string> pair = {"--pair", "0,4", "--time", "0", "--format", "json"};
    const std::vector<metadata_case> cases = {
        // A device tree's model ends with its NUL on a real board; the rig stores a line end.
        {"a pressure run on a board with a device tree and DMI",
         pressure,
         {{dt_model, "Test phone 4+3+1 board\n"}, {dmi_product, "Test PC\n"}},
         -1,
         "Test phone 4+3+1 board",
         "0,1,2,3,4,5,6,7",
         true,
         ""},
        {"a pressure run with an idle state already off",
         pressure,
         {{"devices/system/cpu/cpu5/cpuidle/state1/disable", "1\n"}},
         -1,
         "",
         "0,1,2,3,4,5,6,7",
         true,
         "5/1"},
        {"a pair test on a board with DMI alone",
         pair,
         {{dmi_product, "Test PC\n"}},
         -1,
         "Test PC",
         "0,1,2,3,4,5,6,7",
         false,
         ""},
        {"a pair test with a CPU offline", pair, {}, 6, "", "0,1,2,3,4,5,7", false, ""},
    };
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    const frequency_range ranges[] = {cpufreq_range(0), cpufreq_range(4), cpufreq_range(7)};
    for (const metadata_case &c : cases) {
        use_board(kPhone);
        for (const auto &[path, text] : c.nodes) {
            ASSERT_TRUE(rig::set_node(path, text)) << rig::last_error();
        }
        if (c.offline_cpu >= 0) {
            ASSERT_TRUE(rig::hotplug(c.offline_cpu, false)) << rig::last_error();
        }
        std::string before = utc_now();
        child_result result = run(c.args);
        std::string after = utc_now();
        EXPECT_TRUE(exited_with(result, 0)) << c.what << ": " << result.status << "\n" << errors();
        json_leaves doc;
        ASSERT_TRUE(conforms(result.output, &doc)) << c.what;
        EXPECT_LE(before, doc["metadata.start_time"]) << c.what;
        EXPECT_LE(doc["metadata.start_time"], doc["metadata.end_time"]) << c.what;
        EXPECT_LE(doc["metadata.end_time"], after) << c.what;
        EXPECT_EQ(doc["metadata.host_name"], names.nodename) << c.what;
        EXPECT_EQ(doc["metadata.kernel_release"], names.release) << c.what;
        EXPECT_EQ(doc.count("metadata.board"), c.board.empty() ? 0u : 1u) << c.what;
        if (!c.board.empty()) {
            EXPECT_EQ(doc["metadata.board"], c.board) << c.what;
        }
        EXPECT_EQ(list_at(doc, "metadata.online_cpus"), c.online_cpus) << c.what;
        // Discovery refuses a tree with a CPU offline: no cluster is known then.
        if (c.offline_cpu >= 0) {
            EXPECT_EQ(doc["metadata.clusters"], "[]") << c.what;
        }
        const char *first_cpus[] = {"0", "4", "7"};
        for (int i = 0; c.offline_cpu < 0 && i < 3; ++i) {
            std::string at = "metadata.clusters." + std::to_string(i) + ".";
            EXPECT_EQ(doc[at + "first_cpu"], first_cpus[i]) << c.what;
            std::vector<std::string> listed =
                words_of(cpufreq_node(std::stoi(first_cpus[i]), "scaling_available_frequencies"));
            std::string joined;
            for (const std::string &word : listed) {
                joined += (joined.empty() ? "" : ",") + word;
            }
            EXPECT_EQ(list_at(doc, at + "frequencies_khz"), joined) << c.what << " " << i;
            std::string windows =
                c.swept ? ranges[i].lowest + "," + ranges[i].lowest + "," + ranges[i].highest + "," + ranges[i].highest
                        : "[]";
            std::string got = doc.count(at + "windows_set_khz") != 0 ? doc[at + "windows_set_khz"]
                                                                     : list_at(doc, at + "windows_set_khz.0") + "," +
                                                                           list_at(doc, at + "windows_set_khz.1");
            EXPECT_EQ(got, windows) << c.what << " " << i;
        }
        // Every idle state 0-2 of every CPU, but one that was off before the run, or none without
        // a sweep.
        std::string switched;
        for (int cpu = 0; c.swept && cpu < 8; ++cpu) {
            for (int state = 0; state < 3; ++state) {
                if (std::to_string(cpu) + "/" + std::to_string(state) != c.idle_off_before) {
                    switched += (switched.empty() ? "" : ",") + std::to_string(cpu) + "/" + std::to_string(state);
                }
            }
        }
        std::string listed;
        for (int i = 0; doc.count("metadata.idle_states_switched." + std::to_string(i) + ".cpu") != 0; ++i) {
            std::string at = "metadata.idle_states_switched." + std::to_string(i) + ".";
            listed += (listed.empty() ? "" : ",") + doc[at + "cpu"] + "/" + doc[at + "state"];
        }
        EXPECT_EQ(listed, switched) << c.what;
        // Only a pressure run says what it stressed.
        EXPECT_EQ(doc["domains"] == "null", !c.swept) << c.what;
    }
    // A run skipped as a whole still says where it was.
    use_board(kPhone);
    ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpu4/cpufreq/scaling_max_freq"));
    child_result skipped = run({"--pressure", "--format", "json"});
    EXPECT_TRUE(exited_with(skipped, 4));
    json_leaves doc;
    ASSERT_TRUE(conforms(skipped.output, &doc));
    EXPECT_EQ(doc["metadata.host_name"], names.nodename);
    EXPECT_EQ(doc.count("metadata.board"), 0u);
    EXPECT_EQ(doc["metadata.idle_states_switched"], "[]");
    EXPECT_EQ(doc["domains"], "null");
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
    ASSERT_TRUE(wait_until(past_a_whole_pass, 30));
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
    // Both processes of the pair test have pinned themselves, and it has made cycles.
    ASSERT_TRUE(wait_until([this] { return pins().size() >= 2; }, 30));
    usleep(500000);
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << result.status;
    json_leaves doc;
    ASSERT_TRUE(conforms(result.output, &doc));
    // Its figures as they stood when it was stopped.
    expect_leaves(doc, {{"result", "fail"},
                        {"stopped", "true"},
                        {"run_state", "stopped"},
                        {"pairs.0.outcome", "stopped"},
                        {"pairs.0.category", "stopped"},
                        {"pairs.0.reason", "stopped by signal " + std::to_string(SIGTERM)},
                        {"pairs.0.cpus.1", "4"}});
    ASSERT_NE(doc["pairs.0.cycles"], "null");
    EXPECT_GE(std::stoll(doc["pairs.0.cycles"]), 10);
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
    std::string plan_directive; // "SKIP <reason>" of a run skipped as a whole
    std::vector<ktap_point> points;
    std::vector<std::string> trailing; // diagnostics after the last test point
    std::vector<std::string> faults;   // lines that are no KTAP
    std::string text;
};

// KTAP version 1 at the top level: the version line, the plan, test points and diagnostics.
ktap_document parse_ktap(const std::string &text)
{
    ktap_document doc;
    doc.text = text;
    static const std::regex plan(R"(^1\.\.(\d+)(?: # (SKIP .*))?$)");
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
            doc.plan_directive = m[2];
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

// What perl's TAP parser makes of the document: its summary.
std::string prove_summary(const std::string &text)
{
    int status = -1;
    return tool_reading("prove -e cat", text, &status);
}

void expect_well_formed(const ktap_document &doc)
{
    EXPECT_TRUE(doc.versioned);
    EXPECT_TRUE(doc.faults.empty()) << doc.faults.front();
    EXPECT_EQ(doc.planned, static_cast<int>(doc.points.size()));
    size_t failed = 0;
    for (size_t i = 0; i < doc.points.size(); ++i) {
        EXPECT_EQ(doc.points[i].number, static_cast<int>(i + 1));
        failed += doc.points[i].ok ? 0 : 1;
    }
    // TAP's parser reads the same plan and verdicts, and finds nothing it cannot parse.
    std::string summary = prove_summary(doc.text);
    EXPECT_EQ(summary.find("Parse errors"), std::string::npos) << summary;
    if (!doc.plan_directive.empty()) {
        // Only an empty plan may say why nothing was tested; the parser takes it as the file's skip.
        EXPECT_EQ(doc.planned, 0) << doc.text;
        EXPECT_NE(summary.find(".. skipped: " + doc.plan_directive.substr(5)), std::string::npos) << summary;
    } else if (failed == 0) {
        EXPECT_NE(summary.find("All tests successful."), std::string::npos) << summary;
    } else {
        EXPECT_NE(
            summary.find("Tests: " + std::to_string(doc.points.size()) + " Failed: " + std::to_string(failed) + ")"),
            std::string::npos)
            << summary;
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
    EXPECT_TRUE(has_diagnostic(doc.points[1], "pair_4_7 coherency: fail step 2, offset 0, expected 0x5a, read 0xa5"))
        << result.output;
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

const std::string kNotAllowed =
    "not allowed to write /sys/devices/system/cpu/cpu4/cpufreq/scaling_max_freq (Permission denied); the pressure "
    "run needs root";

// A run skipped as a whole has kselftest's form: an empty plan with the reason, no test point.
TEST_F(RunnerTest, a_skip_in_ktap_is_one_skipped_test_point_with_the_reason)
{
    ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpu4/cpufreq/scaling_max_freq"));
    child_result result = run({"--pressure", "--format", "ktap"});
    EXPECT_TRUE(exited_with(result, 4));
    EXPECT_EQ(result.output, "KTAP version 1\n1..0 # SKIP " + kNotAllowed + "\n");
    ktap_document doc = parse_ktap(result.output);
    expect_well_formed(doc);
    EXPECT_EQ(doc.planned, 0);
    EXPECT_TRUE(doc.points.empty());
    EXPECT_EQ(doc.plan_directive, "SKIP " + kNotAllowed);
}

// ---- self-check --------------------------------------------------------------------------------

struct self_check_point {
    const char *name;
    const char *step; // "null" for the clean test
    const char *offset;
    const char *pressure_run;
};

const std::vector<self_check_point> kSelfCheckPoints = {
    {"self_check_step_2", "2", "0", "false"},    {"self_check_step_3", "3", "511", "false"},
    {"self_check_step_4", "4", "1023", "false"}, {"self_check_pressure", "3", "100", "true"},
    {"self_check_clean", "null", "", "false"},
};

TEST_F(RunnerTest, the_self_check_catches_every_fault_the_library_makes_and_passes_a_clean_test)
{
    child_result json = run({"--self-check", "--time", "1", "--format", "json"});
    ASSERT_TRUE(exited_with(json, 0)) << json.status << "\n" << json.output << errors();
    json_leaves doc;
    ASSERT_TRUE(conforms(json.output, &doc));
    expect_leaves(doc, {{"mode", "self_check"}, {"result", "pass"}, {"run_state", "completed"}, {"pairs", "[]"}});
    for (size_t i = 0; i < kSelfCheckPoints.size(); ++i) {
        const self_check_point &p = kSelfCheckPoints[i];
        std::string at = "self_check." + std::to_string(i) + ".";
        bool faulted = std::string(p.step) != "null";
        EXPECT_EQ(doc[at + "name"], p.name);
        EXPECT_EQ(doc[at + "result"], "pass") << p.name << ": " << doc[at + "reason"];
        EXPECT_EQ(doc[at + "cpus.0"] + "," + doc[at + "cpus.1"], "0,4") << p.name;
        EXPECT_EQ(doc[at + "pressure_run"], p.pressure_run) << p.name;
        // A fault comes back as the coherency failure it makes: at its step, at its byte, the byte
        // read differing from the one written in its lowest bit.
        EXPECT_EQ(doc[at + "outcome"], faulted ? "failed" : "passed") << p.name;
        EXPECT_EQ(doc[at + "fail_step"], p.step) << p.name;
        if (faulted) {
            EXPECT_EQ(doc[at + "fault.step"], p.step) << p.name;
            EXPECT_EQ(doc[at + "cycles"], doc[at + "fault.cycle"]) << p.name;
            EXPECT_EQ(doc[at + "mismatch.offset"], p.offset) << p.name;
            EXPECT_EQ(std::stoi(doc[at + "mismatch.expected"]) ^ std::stoi(doc[at + "mismatch.read"]), 1) << p.name;
        } else {
            EXPECT_EQ(doc[at + "fault"], "null");
            EXPECT_GE(std::stoll(doc[at + "cycles"]), 10);
        }
    }
    // The pressure run's sweep ran, and put the device back.
    EXPECT_NE(doc["metadata.clusters.0.windows_set_khz"], "[]");
    expect_device_put_back(rig::journal(), kPhone);

    child_result ktap = run({"--self-check", "--time", "0", "--format", "ktap"});
    EXPECT_TRUE(exited_with(ktap, 0)) << ktap.output;
    ktap_document points = parse_ktap(ktap.output);
    expect_well_formed(points);
    ASSERT_EQ(points.points.size(), kSelfCheckPoints.size()) << ktap.output;
    for (size_t i = 0; i < kSelfCheckPoints.size(); ++i) {
        EXPECT_TRUE(points.points[i].ok) << ktap.output;
        EXPECT_EQ(points.points[i].name, kSelfCheckPoints[i].name);
    }
    EXPECT_TRUE(has_diagnostic(points.points[0], "self_check_step_2 fault at step 2 of cycle 3, byte 0"))
        << ktap.output;

    child_result text = run({"--self-check", "--time", "0"});
    EXPECT_TRUE(exited_with(text, 0));
    size_t passed = 0;
    for (const std::string &line : split_lines(text.output)) {
        passed += line.rfind("self_check_", 0) == 0 && line.find(": pass, ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines_with(text.output, "[main]cci self-check pass!").size(), 1u) << text.output;
    EXPECT_EQ(passed, kSelfCheckPoints.size()) << text.output;
}

TEST_F(RunnerTest, a_self_check_against_a_library_that_makes_no_fault_fails)
{
    const std::string disarmed =
        "LD_PRELOAD=\"" SELF_CHECK_DISARMED_PATH ":$RUNNER_PRELOAD\" exec \"$0\" \"$@\" 2>\"$RUNNER_STDERR\"";
    child_result json = wait_child(runner_in(disarmed, {"--self-check", "--time", "0", "--format", "json"}), kRunLimit);
    EXPECT_TRUE(exited_with(json, 1)) << json.status << "\n" << errors();
    json_leaves doc;
    ASSERT_TRUE(conforms(json.output, &doc));
    EXPECT_EQ(doc["result"], "fail");
    for (size_t i = 0; i < kSelfCheckPoints.size(); ++i) {
        const self_check_point &p = kSelfCheckPoints[i];
        std::string at = "self_check." + std::to_string(i) + ".";
        bool faulted = std::string(p.step) != "null";
        EXPECT_EQ(doc[at + "result"], faulted ? "fail" : "pass") << p.name;
        EXPECT_EQ(doc[at + "outcome"], "passed") << p.name;
        if (faulted) {
            EXPECT_EQ(doc[at + "category"], "not_caught") << p.name;
            EXPECT_NE(doc[at + "reason"].find("was not caught: the pair test passed"), std::string::npos)
                << p.name << ": " << doc[at + "reason"];
        }
    }
    EXPECT_EQ(errors().find("self-check: byte"), std::string::npos) << "a fault was made";

    child_result ktap = wait_child(runner_in(disarmed, {"--self-check", "--time", "0", "--format", "ktap"}), kRunLimit);
    EXPECT_TRUE(exited_with(ktap, 1));
    ktap_document points = parse_ktap(ktap.output);
    expect_well_formed(points);
    ASSERT_EQ(points.points.size(), kSelfCheckPoints.size()) << ktap.output;
    for (size_t i = 0; i < kSelfCheckPoints.size(); ++i) {
        EXPECT_EQ(points.points[i].ok, i + 1 == kSelfCheckPoints.size()) << points.points[i].name;
    }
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
        R"(^cohprobe-run: (\d+) s elapsed, (?:about (\d+) s left|ending); pair 0,4: \d+ cycles; pair 4,7: \d+ cycles; pair 7,0: \d+ cycles; sweep pass \d+; highest \d+\.\d C$)");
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
        // Three seconds asked are two whole passes of the sweep on the phone (2.4 s each at the
        // least): no line promises an end before the second pass's, and past the time asked a
        // line says how long the pass has left, or that the run is ending.
        if (m[2].matched) {
            EXPECT_GE(std::stoi(m[2]), 1) << line;
            EXPECT_GE(second + std::stoi(m[2]), 5) << line;
        } else {
            EXPECT_GE(second, 3) << line;
        }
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

// ---- options ---------------------------------------------------------------------------------

TEST_F(RunnerTest, the_time_takes_seconds_minutes_or_hours)
{
    // A skipped run gives its record at once, with the time it was asked for.
    ASSERT_TRUE(rig::fault("readonly devices/system/cpu/cpu4/cpufreq/scaling_max_freq"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"7", "7"}, {"90s", "90"}, {"5m", "300"}, {"1h", "3600"}, {"0m", "0"}, {"1193046h", "4294965600"}};
    for (const auto &[time, seconds] : cases) {
        child_result result = run({"--pressure", "--time", time, "--format", "json"});
        EXPECT_TRUE(exited_with(result, 4)) << time << ": " << errors();
        json_leaves doc;
        ASSERT_TRUE(conforms(result.output, &doc)) << time;
        EXPECT_EQ(doc["requested_seconds"], seconds) << time;
    }
}

TEST_F(RunnerTest, a_time_shorter_than_one_sweep_pass_is_said)
{
    child_result short_run = run({"--pressure", "--time", "0"});
    ASSERT_TRUE(exited_with(short_run, 0));
    EXPECT_NE(errors().find("cohprobe-run: --time 0 is shorter than one sweep pass (2.4 s here): the run lasts one "
                            "pass\n"),
              std::string::npos)
        << errors();
    // A pair test has no pass to last.
    child_result pair = run({"--pair", "0,4", "--time", "0"});
    ASSERT_TRUE(exited_with(pair, 0));
    EXPECT_EQ(errors().find("shorter than one sweep pass"), std::string::npos) << errors();
}

// ---- refused runs ------------------------------------------------------------------------------

struct refusal_case {
    const char *what;
    const char *board;
    std::string fault;
    bool busy;
    std::string category;
    std::string reason;
};

TEST_F(RunnerTest, a_refused_run_is_one_failed_test_point_with_the_librarys_reason_and_no_pair)
{
    const std::vector<refusal_case> cases = {
        {"a CPU offline", "phone_4_3_1_clusters_cpu4_offline", "", false, "offline", "cpu4 is offline, not started"},
        {"a discovery that fails", "phone_4_3_1", "read-error devices/system/cpu/cpu5/topology/physical_package_id",
         false, "discovery", "topology discovery failed at cpu5, not started"},
        {"the device held by another run", "phone_4_3_1", "", true, "busy",
         "another run holds the device, not started"},
    };
    for (const refusal_case &c : cases) {
        use_board({c.board, 8, {0, 4, 7}});
        if (!c.fault.empty()) {
            ASSERT_TRUE(rig::fault(c.fault)) << c.fault;
        }
        child_process holder;
        if (c.busy) {
            holder = runner({"--pressure", "--time", "600"});
            ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
        }
        size_t journal_before = rig::journal().size();
        child_result ktap = run({"--pressure", "--time", "0", "--format", "ktap"});
        child_result json = run({"--pressure", "--time", "0", "--format", "json"});
        child_result text = run({"--pressure", "--time", "0"});
        if (c.busy) {
            ASSERT_EQ(kill(holder.pid, SIGTERM), 0);
            EXPECT_TRUE(killed_by(wait_child(holder, kRunLimit), SIGTERM));
        } else {
            // Refused before anything was written.
            EXPECT_EQ(rig::journal().size(), journal_before) << c.what;
        }
        (void)rig::clear_faults();

        EXPECT_TRUE(exited_with(ktap, 1)) << c.what << ": " << ktap.status;
        ktap_document points = parse_ktap(ktap.output);
        expect_well_formed(points);
        ASSERT_EQ(points.points.size(), 1u) << c.what << "\n" << ktap.output;
        EXPECT_FALSE(points.points[0].ok) << c.what;
        EXPECT_EQ(points.points[0].name, "cohprobe") << c.what;
        EXPECT_EQ(points.points[0].directive, "ERROR " + c.reason) << c.what;

        EXPECT_TRUE(exited_with(json, 1)) << c.what;
        json_leaves doc;
        ASSERT_TRUE(conforms(json.output, &doc)) << c.what;
        expect_leaves(doc, {{"result", "fail"},
                            {"run_state", "refused"},
                            {"category", c.category},
                            {"reason", c.reason},
                            {"pairs", "[]"},
                            {"sweep", "null"}});
        if (!c.busy) {
            // The record of a discovery that failed is not the device's.
            EXPECT_EQ(doc["topology"], "null") << c.what;
        }

        EXPECT_TRUE(exited_with(text, 1)) << c.what;
        std::vector<std::string> lines = run_lines(text.output);
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines.back(), "run refused (" + c.category + "): " + c.reason) << c.what;
    }
}

// ---- why a pair did not pass --------------------------------------------------------------------

struct pair_failure_case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int pair;         // which pair of the record
    std::string cpus; // the CPUs asked, "X,Y"
    std::string category;
    std::string reason_prefix; // the reason starts with this
};

TEST_F(RunnerTest, every_pair_that_did_not_pass_has_a_category_a_reason_and_the_cpus_asked)
{
    const std::vector<std::string> pressure = {"--pressure", "--time", "0"};
    const std::vector<std::string> pair = {"--pair", "0,4", "--time", "0"};
    const std::vector<pair_failure_case> cases = {
        {"a damaged buffer", pair, {"COHPROBE_PROBE_CORRUPT=0"}, 0, "0,4", "coherency", "fail step 2, offset 0"},
        {"a CPU outside the cpuset",
         pair,
         {"RIG_CPUSET=0-3,5-7"},
         0,
         "0,4",
         "unpinnable",
         "CPU 0 or 4 cannot be pinned"},
        {"a pressure pair on a CPU outside the cpuset",
         pressure,
         {"RIG_CPUSET=0-6"},
         1,
         "4,7",
         "unpinnable",
         "CPU 4 or 7 cannot be pinned"},
        {"a pair test whose process could not be created",
         pair,
         {"COHPROBE_PROBE_FAIL_FORK=1"},
         0,
         "0,4",
         "no_process",
         "cannot create the pair test's process: Resource temporarily unavailable"},
        // The run's first three forks are its pair processes.
        {"a pair process that could not be created",
         pressure,
         {"COHPROBE_PROBE_FAIL_FORK=2"},
         1,
         "4,7",
         "no_process",
         "create process 2 failed"},
        {"a pair process whose end could not be read",
         pressure,
         {"COHPROBE_PROBE_FAIL_WAITPID=2"},
         1,
         "4,7",
         "lost",
         "waitpid2 some error occurred"},
    };
    // With the rig's CPU mapping behind the probe, which is what keeps a CPU outside the cpuset.
    const std::string mapped = "LD_PRELOAD=\"$RUNNER_PRELOAD:$LD_PRELOAD\" exec \"$0\" \"$@\" 2>\"$RUNNER_STDERR\"";
    for (const pair_failure_case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", "json"});
        child_result json = wait_child(runner_in(mapped, args, c.env), kRunLimit);
        EXPECT_TRUE(exited_with(json, 1)) << c.what << ": " << json.status << "\n" << errors();
        json_leaves doc;
        ASSERT_TRUE(conforms(json.output, &doc)) << c.what;
        std::string at = "pairs." + std::to_string(c.pair) + ".";
        EXPECT_EQ(doc[at + "result"], "fail") << c.what;
        EXPECT_EQ(doc[at + "cpus.0"] + "," + doc[at + "cpus.1"], c.cpus) << c.what;
        EXPECT_EQ(doc[at + "category"], c.category) << c.what << "\n" << json.output;
        EXPECT_EQ(doc[at + "reason"].rfind(c.reason_prefix, 0), 0u) << c.what << ": " << doc[at + "reason"];
        // Only a failed cycle has a step.
        EXPECT_EQ(doc[at + "fail_step"] != "null", c.category == "coherency") << c.what;

        args = c.args;
        args.insert(args.end(), {"--format", "ktap"});
        child_result ktap = wait_child(runner_in(mapped, args, c.env), kRunLimit);
        ktap_document points = parse_ktap(ktap.output);
        expect_well_formed(points);
        ASSERT_GT(points.points.size(), static_cast<size_t>(c.pair)) << c.what;
        const ktap_point &point = points.points[c.pair];
        EXPECT_FALSE(point.ok) << c.what;
        std::string name = "pair_" + c.cpus.substr(0, c.cpus.find(',')) + "_" + c.cpus.substr(c.cpus.find(',') + 1);
        EXPECT_EQ(point.name, name) << c.what;
        EXPECT_EQ(point.directive.empty(), c.category != "no_process") << c.what << ": " << point.directive;
        bool said = false;
        for (const std::string &line : point.diagnostics) {
            said = said || line.rfind(name + " " + c.category + ": " + c.reason_prefix, 0) == 0;
        }
        EXPECT_TRUE(said) << c.what << "\n" << ktap.output;
    }
}

// ---- stops -------------------------------------------------------------------------------------

TEST_F(RunnerTest, a_stop_marks_the_pairs_it_cut_error_and_leaves_a_sweep_that_made_its_passes_ok)
{
    child_process child = runner({"--pressure", "--time", "600", "--format", "ktap"});
    ASSERT_TRUE(wait_until(past_a_whole_pass, 30));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << result.status;
    ktap_document doc = parse_ktap(result.output);
    expect_well_formed(doc);
    ASSERT_EQ(doc.points.size(), 5u) << result.output;
    const std::string stop = "ERROR stopped by signal " + std::to_string(SIGTERM);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(doc.points[i].ok) << doc.points[i].name;
        EXPECT_EQ(doc.points[i].directive, stop) << doc.points[i].name;
    }
    EXPECT_EQ(doc.points[3].name, "sweep");
    EXPECT_TRUE(doc.points[3].ok) << result.output;
    EXPECT_EQ(doc.points[3].directive, "");
    EXPECT_TRUE(doc.points[4].ok) << result.output;
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(RunnerTest, sighup_stops_a_run_like_sigterm_with_the_figures_so_far)
{
    for (const char *mode : {"pair", "pressure"}) {
        std::vector<std::string> args = std::string(mode) == "pair"
                                            ? std::vector<std::string>{"--pair", "0,4", "--time", "600"}
                                            : std::vector<std::string>{"--pressure", "--time", "600"};
        args.insert(args.end(), {"--format", "json"});
        size_t pins_before = pins().size();
        child_process child = runner(args);
        if (std::string(mode) == "pair") {
            ASSERT_TRUE(wait_until([&] { return pins().size() >= pins_before + 2; }, 30));
        } else {
            ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
        }
        // Time for a time check of the cycle count.
        usleep(500000);
        ASSERT_EQ(kill(child.pid, SIGHUP), 0);
        child_result result = wait_child(child, kRunLimit);
        EXPECT_TRUE(killed_by(result, SIGHUP)) << mode << ": " << result.status;
        json_leaves doc;
        ASSERT_TRUE(conforms(result.output, &doc)) << mode;
        expect_leaves(doc, {{"stopped", "true"},
                            {"stop_signal", std::to_string(SIGHUP)},
                            {"run_state", "stopped"},
                            {"pairs.0.outcome", "stopped"}});
        ASSERT_NE(doc["pairs.0.cycles"], "null") << mode;
        EXPECT_GE(std::stoll(doc["pairs.0.cycles"]), 10) << mode;
    }
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(RunnerTest, a_stop_before_the_run_begins_gives_the_record_marked_stopped)
{
    // The stop is pending as the runner starts, held back by the mask it inherits: it comes
    // through the moment the runner takes its stop signals, before the device checks.
    for (const char *format : {"json", "ktap"}) {
        child_process child =
            runner_in("exec perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)); kill TERM => $$; "
                      "$ENV{LD_PRELOAD} = $ENV{RUNNER_PRELOAD}; open(STDERR, \">\", $ENV{RUNNER_STDERR}); exec @ARGV' "
                      "\"$0\" \"$@\"",
                      {"--pressure", "--time", "600", "--format", format});
        child_result result = wait_child(child, kRunLimit);
        EXPECT_TRUE(killed_by(result, SIGTERM)) << format << ": " << result.status << "\n" << errors();
        if (std::string(format) == "json") {
            json_leaves doc;
            ASSERT_TRUE(conforms(result.output, &doc));
            expect_leaves(doc, {{"stopped", "true"},
                                {"run_state", "stopped"},
                                {"category", "stopped"},
                                {"reason", "signal 15 came before the run started"},
                                {"pairs", "[]"}});
        } else {
            ktap_document doc = parse_ktap(result.output);
            expect_well_formed(doc);
            ASSERT_EQ(doc.points.size(), 1u) << result.output;
            EXPECT_EQ(doc.points[0].directive, "ERROR signal 15 came before the run started");
        }
    }
    EXPECT_TRUE(rig::journal().empty());
    EXPECT_TRUE(pins().empty());
}

TEST_F(RunnerTest, the_pair_processes_end_with_the_runner_whatever_ends_it)
{
    child_process child = runner({"--pair", "0,4", "--time", "600", "--format", "json"});
    ASSERT_TRUE(wait_until([this] { return pins().size() >= 2; }, 30));
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    child_result result = wait_child(child, kRunLimit);
    EXPECT_TRUE(killed_by(result, SIGKILL)) << result.status;
    // This test reaps the orphans: a pair process that ended is reaped here, one that runs on is not.
    for (const pin &p : pins()) {
        EXPECT_TRUE(wait_until(
            [&] {
                int status = 0;
                pid_t got = waitpid(p.pid, &status, WNOHANG);
                return got == p.pid || (got < 0 && errno == ECHILD);
            },
            10))
            << "pair process " << p.pid << " outlived the runner";
    }
}

// ---- a record that is lost --------------------------------------------------------------------

struct lost_record_case {
    const char *what;
    std::string script;
    std::vector<std::string> args;
    std::string error;
};

TEST_F(RunnerTest, a_record_that_cannot_be_written_fails_the_run_with_a_line_on_standard_error)
{
    const std::string preload = "LD_PRELOAD=\"$RUNNER_PRELOAD\" ";
    const std::vector<lost_record_case> cases = {
        {"json on a full device",
         preload + "exec \"$0\" \"$@\" 2>\"$RUNNER_STDERR\" >/dev/full",
         {"--pair", "0,4", "--time", "0", "--format", "json"},
         "No space left on device"},
        {"text on a full device",
         preload + "exec \"$0\" \"$@\" 2>\"$RUNNER_STDERR\" >/dev/full",
         {"--pair", "0,4", "--time", "0"},
         "No space left on device"},
        // Python ignores SIGPIPE, and so does the runner it becomes.
        {"ktap to a reader gone, SIGPIPE ignored",
         "exec python3 -c 'import os, sys\n"
         "r, w = os.pipe(); os.close(r); os.dup2(w, 1)\n"
         "os.environ[\"LD_PRELOAD\"] = os.environ[\"RUNNER_PRELOAD\"]\n"
         "e = os.open(os.environ[\"RUNNER_STDERR\"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644); os.dup2(e, 2)\n"
         "os.execv(sys.argv[1], sys.argv[1:])' \"$0\" \"$@\"",
         {"--pair", "0,4", "--time", "0", "--format", "ktap"},
         "Broken pipe"},
    };
    for (const lost_record_case &c : cases) {
        child_result result = wait_child(runner_in(c.script, c.args), kRunLimit);
        std::vector<std::string> lines = split_lines(errors());
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines.back(), "cohprobe-run: the record could not be written to standard output: " + c.error)
            << c.what << "\n"
            << errors();
        EXPECT_TRUE(exited_with(result, 1)) << c.what << ": " << result.status;
    }
}

TEST_F(RunnerTest, a_device_check_that_cannot_read_is_an_error_with_its_errno_never_a_skip)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitized program's runtime needs descriptors of its own, which this budget leaves it none of";
#endif
    // Standard input, output and error and one descriptor more held, one left free to load the
    // programs with, which the runner takes for the library's lines: the check's directory read
    // finds no descriptor free.
    child_result result = wait_child(
        runner_in(
            "exec 2>\"$RUNNER_STDERR\" 3</dev/null; ulimit -n 5; LD_PRELOAD=\"$RUNNER_PRELOAD\" exec \"$0\" \"$@\"",
            {"--pair", "0,4", "--time", "0"}),
        kRunLimit);
    EXPECT_TRUE(exited_with(result, 1)) << result.status << "\n" << result.output << errors();
    EXPECT_NE(errors().find("cohprobe-run: cannot read /sys/devices/system/cpu: Too many open files\n"),
              std::string::npos)
        << errors();
    EXPECT_EQ(result.output.find("skip"), std::string::npos) << result.output;
    EXPECT_TRUE(pins().empty());
}

// With descriptors for the device check but none for the pair test's channel, the pair never
// starts: it is the pair asked, failed at its set-up with the reason, not a stopped pair of CPUs
// 0 and 0.
TEST_F(RunnerTest, a_pair_test_without_a_channel_for_its_figures_is_the_pair_asked_failed_at_its_set_up)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitized program's runtime needs descriptors of its own, which this budget leaves it none of";
#endif
    bool seen = false;
    for (int descriptors = 5; descriptors <= 9 && !seen; ++descriptors) {
        child_result result =
            wait_child(runner_in("exec 2>\"$RUNNER_STDERR\" 3</dev/null; ulimit -n " + std::to_string(descriptors) +
                                     "; LD_PRELOAD=\"$RUNNER_PRELOAD\" exec \"$0\" \"$@\"",
                                 {"--pair", "0,4", "--time", "0", "--format", "ktap"}),
                       kRunLimit);
        if (errors().find("no channel for the pair test's figures") == std::string::npos) {
            continue;
        }
        seen = true;
        EXPECT_TRUE(exited_with(result, 1)) << result.output << errors();
        EXPECT_NE(result.output.find("not ok 1 pair_0_4 # ERROR no channel for the pair test's figures: Too many "
                                     "open files\n"),
                  std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("# pair_0_4 setup: "), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("pair_0_0"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("stopped"), std::string::npos) << result.output;
    }
    EXPECT_TRUE(seen) << "no descriptor budget left the device check its read and the channel none";
}

// ---- progress of a pair test --------------------------------------------------------------------

TEST_F(RunnerTest, the_progress_of_a_pair_test_counts_its_cycles)
{
    child_result result = run({"--pair", "0,4", "--time", "3", "--progress"});
    ASSERT_TRUE(exited_with(result, 0)) << errors();
    const std::regex progress(
        R"(^cohprobe-run: (\d+) s elapsed, (?:about (\d+) s left|ending); pair 0,4: (\d+) cycles; highest \d+\.\d C$)");
    long long previous = 0;
    int count = 0;
    for (const std::string &line : split_lines(errors())) {
        std::smatch m;
        if (line.rfind("cohprobe-run: ", 0) != 0) {
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, progress)) << line;
        EXPECT_GT(std::stoll(m[3]), previous) << line;
        previous = std::stoll(m[3]);
        ++count;
    }
    EXPECT_GE(count, 2) << errors();
}

TEST_F(RunnerTest, progress_that_cannot_start_says_so_in_one_line_and_the_run_goes_on)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address space bound leaves a sanitized program no room to start";
#else
    // A thread's stack as large as the address space allows: no thread can be made, while the
    // main thread's stack grows as it needs.
    child_result result = wait_child(runner_in("ulimit -s 4000000; ulimit -v 3000000; LD_PRELOAD=\"$RUNNER_PRELOAD\" "
                                               "exec \"$0\" \"$@\" 2>\"$RUNNER_STDERR\"",
                                               {"--pair", "0,4", "--time", "1", "--progress"}),
                                     kRunLimit);
    EXPECT_TRUE(exited_with(result, 0)) << result.status << "\n" << errors();
    std::vector<std::string> said = lines_with(errors(), "cohprobe-run: ");
    ASSERT_EQ(said.size(), 1u) << errors();
    EXPECT_EQ(said[0].rfind("cohprobe-run: no progress lines: ", 0), 0u) << said[0];
    EXPECT_EQ(run_lines(result.output).front(), "[main]cci test pass!") << result.output;
#endif
}

TEST_F(RunnerTest, an_overdue_pair_is_a_timeout_with_the_librarys_line)
{
    // The main process of the pair on CPU 4 stops dead; the run kills it a minute after its time.
    child_result result = run({"--pressure", "--time", "0", "--format", "ktap"}, {"COHPROBE_PROBE_HANG=4"});
    EXPECT_TRUE(exited_with(result, 1)) << result.status << "\n" << errors();
    ktap_document doc = parse_ktap(result.output);
    expect_well_formed(doc);
    ASSERT_EQ(doc.points.size(), 5u) << result.output;
    EXPECT_EQ(doc.points[1].name, "pair_4_7");
    EXPECT_FALSE(doc.points[1].ok);
    EXPECT_EQ(doc.points[1].directive, "TIMEOUT process2 still running 60 s after its run time, killed")
        << result.output;
    EXPECT_TRUE(doc.points[0].ok);
    EXPECT_TRUE(doc.points[2].ok);
}

// ---- the storm ----------------------------------------------------------------------------------

// Two clusters of four, a policy of 4 operating points (CPUs 0-3) and one of 20 (CPUs 4-7).
const board kStormBoard = {"board_storm", 8, {0, 4}};

// What a storm must leave as it found it: both limits of each policy and every idle switch.
std::map<std::string, std::string> storm_board_settings()
{
    std::map<std::string, std::string> settings;
    for (int cpu : kStormBoard.cluster_first_cpus) {
        for (const char *node : {"scaling_min_freq", "scaling_max_freq"}) {
            settings[cpufreq_node(cpu, node)] = rig::read_node(cpufreq_node(cpu, node));
        }
    }
    for (int cpu = 0; cpu < kStormBoard.cpus; ++cpu) {
        for (int state = 0; state < 3; ++state) {
            settings[cohprobe_test::idle_node(cpu, state)] = rig::read_node(cohprobe_test::idle_node(cpu, state));
        }
    }
    return settings;
}

// The storm's KTAP diagnostic of one policy, split: field name -> value (the words after it up to
// the next field).
std::map<std::string, std::string> storm_policy_diagnostic(const ktap_point &point, int cpu)
{
    static const std::regex line(R"(^storm cpu(\d+) points (\d+) transitions_asked (\d+) kernel_transitions )"
                                 R"((\d+|not counted) pairs_crossed (\d+) of (\d+) \((\w+)\) dwell_usec (\d+) )"
                                 R"(\((\w+)\) refused_writes (\d+)$)");
    static const char *const names[] = {
        "cpu", "points",       "transitions_asked", "kernel_transitions", "pairs_crossed",
        "of",  "pairs_source", "dwell_usec",        "dwell_source",       "refused_writes"};
    for (const std::string &diagnostic : point.diagnostics) {
        std::smatch m;
        if (std::regex_match(diagnostic, m, line) && std::stoi(m[1]) == cpu) {
            std::map<std::string, std::string> fields;
            for (size_t i = 0; i < std::size(names); ++i) {
                fields[names[i]] = m[i + 1];
            }
            return fields;
        }
    }
    return {};
}

TEST_F(RunnerTest, a_storm_run_passes_its_pairs_crosses_every_ordered_pair_and_puts_the_device_back)
{
    use_board(kStormBoard);
    const std::map<std::string, std::string> before = storm_board_settings();
    child_result ktap = run({"--pressure", "--storm", "--time", "2", "--format", "ktap"});
    ASSERT_TRUE(exited_with(ktap, 0)) << ktap.output << errors();
    ktap_document doc = parse_ktap(ktap.output);
    expect_well_formed(doc);
    ASSERT_EQ(doc.points.size(), 2u) << ktap.output;
    EXPECT_EQ(doc.points[0].name, "pair_0_4");
    EXPECT_TRUE(doc.points[0].ok);
    EXPECT_EQ(doc.points[1].name, "storm");
    EXPECT_TRUE(doc.points[1].ok);
    // The hotter of the board's two zones.
    EXPECT_TRUE(std::any_of(doc.points[1].diagnostics.begin(), doc.points[1].diagnostics.end(),
                            [](const std::string &d) {
                                return std::regex_match(
                                    d, std::regex(R"(^storm done seconds 2\.\d{3} highest_millicelsius 49600$)"));
                            }))
        << ktap.output;
    const struct {
        int cpu;
        std::string points;
        std::string pairs;
        std::string source;
    } policies[] = {{0, "4", "12", "trans_table"}, {4, "20", "380", "steps"}};
    for (const auto &policy : policies) {
        std::map<std::string, std::string> fields = storm_policy_diagnostic(doc.points[1], policy.cpu);
        ASSERT_FALSE(fields.empty()) << policy.cpu << "\n" << ktap.output;
        EXPECT_EQ(fields["points"], policy.points) << policy.cpu;
        EXPECT_EQ(fields["pairs_crossed"], policy.pairs) << policy.cpu;
        EXPECT_EQ(fields["of"], policy.pairs) << policy.cpu;
        EXPECT_EQ(fields["pairs_source"], policy.source) << policy.cpu;
        EXPECT_EQ(fields["refused_writes"], "0") << policy.cpu;
        // Counted by the kernel model, never more than the storm asked for.
        EXPECT_NE(fields["kernel_transitions"], "not counted") << policy.cpu;
        EXPECT_LE(std::stoull(fields["kernel_transitions"]), std::stoull(fields["transitions_asked"])) << policy.cpu;
        EXPECT_GT(std::stoull(fields["kernel_transitions"]), 0u) << policy.cpu;
    }
    EXPECT_EQ(storm_board_settings(), before);

    child_result json = run({"--pressure", "--storm", "--time", "1", "--format", "json"});
    ASSERT_TRUE(exited_with(json, 0)) << json.output << errors();
    json_leaves leaves;
    ASSERT_TRUE(conforms(json.output, &leaves));
    expect_leaves(leaves, {{"schema_version", "4"},
                           {"result", "pass"},
                           {"pairs.0.result", "pass"},
                           {"sweep", "null"},
                           {"restore", "null"},
                           {"storm.state", "done"},
                           {"storm.result", "pass"},
                           {"storm.highest_millicelsius", "49600"},
                           {"storm.policies.0.first_cpu", "0"},
                           {"storm.policies.0.pairs_crossed", "12"},
                           {"storm.policies.0.pairs_total", "12"},
                           {"storm.policies.1.first_cpu", "4"},
                           {"storm.policies.1.pairs_total", "380"},
                           {"storm.policies.1.refused_writes", "0"},
                           {"domains.idle.state", "switched"},
                           {"domains.clusters.0.policies.0.policy", "0"},
                           {"domains.clusters.0.policies.0.swept", "true"},
                           {"domains.clusters.1.policies.0.policy", "4"},
                           {"domains.clusters.1.policies.0.swept", "true"}});
    EXPECT_NE(leaves["storm.policies.1.kernel_transitions"], "null");
    EXPECT_EQ(storm_board_settings(), before);

    child_result text = run({"--pressure", "--storm", "--time", "0"});
    ASSERT_TRUE(exited_with(text, 0)) << text.output << errors();
    std::vector<std::string> lines = run_lines(text.output);
    ASSERT_EQ(lines.size(), 6u) << text.output;
    EXPECT_EQ(lines[0], "[main]cci pressure test pass!");
    EXPECT_EQ(lines[3].rfind("storm: done, ", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find(", highest temperature 49.6 C, pass"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4].rfind("  policy of cpu0: 4 points, ", 0), 0u) << lines[4];
    EXPECT_NE(lines[5].find("of 380 ordered pairs crossed (steps), dwell 1000 us (floor), 0 refused writes"),
              std::string::npos)
        << lines[5];
}

struct dwell_case {
    std::vector<std::string> args;
    std::string dwell_usec[2]; // policy of CPU 0, policy of CPU 4
    std::string source[2];
};

TEST_F(RunnerTest, the_dwell_is_the_one_given_or_each_policys_own_latency)
{
    use_board(kStormBoard);
    // policy0 gives a latency of 2 ms, policy4 one under the floor of 1 ms.
    const std::vector<dwell_case> cases = {
        {{}, {"2000", "1000"}, {"latency", "floor"}},
        {{"--dwell", "3ms"}, {"3000", "3000"}, {"given", "given"}},
        {{"--dwell", "2"}, {"2000000", "2000000"}, {"given", "given"}},
        {{"--dwell", "1m"}, {"60000000", "60000000"}, {"given", "given"}},
    };
    for (const dwell_case &c : cases) {
        std::vector<std::string> args = {"--pressure", "--storm", "--time", "0", "--format", "json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        child_result result = run(args);
        ASSERT_TRUE(exited_with(result, 0)) << result.output << errors();
        json_leaves leaves;
        ASSERT_TRUE(conforms(result.output, &leaves));
        for (int i = 0; i < 2; ++i) {
            const std::string policy = "storm.policies." + std::to_string(i) + ".";
            EXPECT_EQ(leaves[policy + "dwell_usec"], c.dwell_usec[i]) << i << " " << result.output;
            EXPECT_EQ(leaves[policy + "dwell_source"], c.source[i]) << i;
        }
    }
}

TEST_F(RunnerTest, storm_options_that_do_not_fit_are_usage_errors)
{
    const std::vector<usage_case> cases = {
        {{"--pair", "0,4", "--storm"}, "cohprobe-run: --storm goes with --pressure (see --help)"},
        {{"--pressure", "--dwell", "2ms"}, "cohprobe-run: --dwell goes with --storm (see --help)"},
    };
    const std::string dwell_line = "cohprobe-run: --dwell takes a whole number above 0 with ms, s, m or h (2ms, 1s), "
                                   "or whole seconds, at most 4294967295 microseconds in all, not '";
    std::vector<usage_case> all = cases;
    for (const char *value : {"0", "0ms", "2us", "ms", "-1ms", "4295s", "2 ms"}) {
        all.push_back({{"--pressure", "--storm", "--dwell", value}, dwell_line + value + "' (see --help)"});
    }
    size_t journal_before = rig::journal().size();
    for (const usage_case &c : all) {
        child_result result = run(c.args);
        EXPECT_TRUE(exited_with(result, 2)) << c.line;
        EXPECT_EQ(result.output, "") << c.line;
        EXPECT_EQ(errors(), c.line + "\n");
    }
    EXPECT_EQ(rig::journal().size(), journal_before);
}

TEST_F(RunnerTest, a_policy_that_refuses_every_write_fails_the_storm_run_and_its_pairs_still_pass)
{
    use_board(kStormBoard);
    const std::map<std::string, std::string> before = storm_board_settings();
    ASSERT_TRUE(rig::fault("write-error devices/system/cpu/cpufreq/policy4/scaling_m*_freq EBUSY"));
    child_result ktap = run({"--pressure", "--storm", "--time", "1", "--format", "ktap"});
    (void)rig::clear_faults();
    EXPECT_TRUE(exited_with(ktap, 1)) << ktap.output << errors();
    ktap_document doc = parse_ktap(ktap.output);
    expect_well_formed(doc);
    ASSERT_EQ(doc.points.size(), 2u) << ktap.output;
    EXPECT_TRUE(doc.points[0].ok) << "the pairs keep their own verdict";
    EXPECT_FALSE(doc.points[1].ok);
    EXPECT_EQ(doc.points[1].name, "storm");
    EXPECT_TRUE(has_diagnostic(doc.points[1],
                               "storm refused_writes: the policy of cpu4 refused every write, the first with errno 16"))
        << ktap.output;
    std::map<std::string, std::string> refusing = storm_policy_diagnostic(doc.points[1], 4);
    EXPECT_EQ(refusing["refused_writes"], "2") << ktap.output;
    std::map<std::string, std::string> other = storm_policy_diagnostic(doc.points[1], 0);
    EXPECT_EQ(other["refused_writes"], "0") << ktap.output;
    EXPECT_EQ(other["pairs_crossed"], "12") << "the other policy storms on";
    EXPECT_EQ(storm_board_settings(), before);
}

struct storm_busy_case {
    const char *what;
    std::vector<std::string> holder;
    std::vector<std::string> contender;
};

TEST_F(RunnerTest, one_run_at_a_time_a_storm_run_and_a_pressure_run_refuse_each_other)
{
    use_board(kStormBoard);
    const std::vector<storm_busy_case> cases = {
        {"a storm while a pressure run holds the device", {"--pressure", "--time", "600"}, {"--pressure", "--storm"}},
        {"a pressure run while a storm holds the device", {"--pressure", "--storm", "--time", "600"}, {"--pressure"}},
        {"a storm while a storm holds the device",
         {"--pressure", "--storm", "--time", "600"},
         {"--pressure", "--storm"}},
    };
    for (const storm_busy_case &c : cases) {
        child_process holder = runner(c.holder);
        // Both the sweep and the storm write the first policy's limits early on.
        ASSERT_TRUE(
            wait_until([] { return writes_to(rig::journal(), cpufreq_node(0, "scaling_max_freq")).size() >= 2; }, 30))
            << c.what;
        std::vector<std::string> args = c.contender;
        args.insert(args.end(), {"--time", "0", "--format", "ktap"});
        child_process contender = runner(args);
        const pid_t contender_pid = contender.pid;
        child_result refused = wait_child(contender, kRunLimit);
        ASSERT_EQ(kill(holder.pid, SIGTERM), 0);
        EXPECT_TRUE(killed_by(wait_child(holder, kRunLimit), SIGTERM)) << c.what;
        EXPECT_TRUE(exited_with(refused, 1)) << c.what << ": " << refused.status;
        ktap_document doc = parse_ktap(refused.output);
        expect_well_formed(doc);
        ASSERT_EQ(doc.points.size(), 1u) << c.what << "\n" << refused.output;
        EXPECT_EQ(doc.points[0].name, "cohprobe") << c.what;
        EXPECT_EQ(doc.points[0].directive, "ERROR another run holds the device, not started") << c.what;
        for (const rig::JournalEntry &entry : rig::journal()) {
            EXPECT_NE(entry.pid, contender_pid) << c.what << ": the refused run wrote " << entry.path;
        }
        ASSERT_TRUE(rig::journal_clear());
    }
}

TEST_F(RunnerTest, sigterm_during_a_storm_run_gives_its_figures_so_far_marked_stopped_and_the_device_back)
{
    use_board(kStormBoard);
    const std::map<std::string, std::string> before = storm_board_settings();
    child_process child = runner({"--pressure", "--storm", "--time", "600", "--format", "json"});
    // Well into the walk of the 20-point policy.
    ASSERT_TRUE(
        wait_until([] { return writes_to(rig::journal(), cpufreq_node(4, "scaling_max_freq")).size() >= 40; }, 30));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << result.status;
    json_leaves doc;
    ASSERT_TRUE(conforms(result.output, &doc));
    expect_leaves(doc, {{"result", "fail"},
                        {"stopped", "true"},
                        {"run_state", "stopped"},
                        {"pairs.0.outcome", "stopped"},
                        {"storm.state", "stopped"},
                        {"storm.policies.1.refused_writes", "0"}});
    EXPECT_GE(std::stoll(doc["storm.policies.1.steps_made"]), 20);
    EXPECT_EQ(storm_board_settings(), before);
}

TEST_F(RunnerTest, a_storm_run_killed_with_sigkill_is_put_back_by_its_guardian)
{
    use_board(kStormBoard);
    const std::map<std::string, std::string> before = storm_board_settings();
    child_process child = runner({"--pressure", "--storm", "--time", "600", "--format", "ktap"});
    ASSERT_TRUE(
        wait_until([] { return writes_to(rig::journal(), cpufreq_node(4, "scaling_max_freq")).size() >= 40; }, 30));
    ASSERT_NE(storm_board_settings(), before) << "the storm holds its idle states off";
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    EXPECT_TRUE(killed_by(wait_child(child, kRunLimit), SIGKILL));
    std::string leftovers;
    EXPECT_TRUE(cohprobe_test::no_descendant_left(30, &leftovers)) << leftovers;
    // The guardian has made the storm's end writes and gone, and the pairs with it.
    EXPECT_EQ(storm_board_settings(), before);
}

// ---- what a pressure run did not stress ----------------------------------------------------------

// A device without cpufreq, or without idle states, still has its pairs tested: the sweep is a
// skipped point with the library's reason, and the pairs give the verdict.
TEST_F(RunnerTest, a_pressure_run_that_cannot_sweep_or_switch_idle_states_reports_its_pairs_and_skips_the_sweep)
{
    const struct {
        const char *board;
        const char *state;
        const char *category;
        const char *reason;
        const char *idle;
        // The first policy of the little cluster: none without cpufreq.
        const char *policy;
        // KTAP's line of what the run stressed: a run of no time sweeps one pass, four locks.
        const char *domains_line;
    } cases[] = {
        {"board_no_cpufreq", "no_cpufreq", "no_cpufreq", "cpufreq is not enabled, only the pairs ran", "no_cpufreq",
         "null", "domains clusters by physical_package_id, idle no_cpufreq; no policy"},
        {"board_4_4_no_cpuidle", "ran", "no_idle_states",
         "no CPU has idle states 0 to 2 to forbid, the frequencies were swept with idle left to the kernel",
         "no_idle_states", "0",
         "domains clusters by physical_package_id, idle no_idle_states; policy0 swept 4 windows, policy4 swept 4 "
         "windows"},
    };
    for (const auto &c : cases) {
        use_board({c.board, 8, {0, 4}});
        child_result ktap = run({"--pressure", "--time", "0", "--format", "ktap"});
        EXPECT_TRUE(exited_with(ktap, 0)) << c.board << "\n" << ktap.output << errors();
        ktap_document doc = parse_ktap(ktap.output);
        expect_well_formed(doc);
        ASSERT_EQ(doc.points.size(), 3u) << ktap.output;
        EXPECT_EQ(doc.points[0].name, "pair_0_4");
        EXPECT_EQ(doc.points[0].directive, "") << c.board;
        EXPECT_EQ(doc.points[1].name, "sweep");
        EXPECT_TRUE(doc.points[1].ok) << c.board;
        EXPECT_EQ(doc.points[1].directive, std::string("SKIP ") + c.reason) << c.board;
        EXPECT_TRUE(has_diagnostic(doc.points[1], c.domains_line)) << c.board << "\n" << ktap.output;

        child_result json = run({"--pressure", "--time", "0", "--format", "json"});
        EXPECT_TRUE(exited_with(json, 0)) << c.board << "\n" << errors();
        json_leaves leaves;
        ASSERT_TRUE(conforms(json.output, &leaves)) << c.board;
        expect_leaves(leaves, {{"result", "pass"},
                               {"skip_reason", "null"},
                               {"pairs.0.result", "pass"},
                               {"sweep.state", c.state},
                               {"sweep.result", "skip"},
                               {"sweep.category", c.category},
                               {"sweep.reason", c.reason},
                               {"domains.idle.switched", "false"},
                               {"domains.idle.state", c.idle},
                               {"domains.idle.nodes", "0"},
                               {"domains.clusters.0.first_cpu", "0"},
                               {"domains.clusters.1.first_cpu", "4"}});
        if (std::string(c.policy) == "null") {
            EXPECT_EQ(leaves["domains.clusters.0.policies"], "[]") << c.board;
        } else {
            expect_leaves(leaves, {{"domains.clusters.0.policies.0.policy", c.policy},
                                   {"domains.clusters.0.policies.0.swept", "true"}});
        }
    }
}

// The clusters of a phone whose cpu-map describes one cluster come from its cpufreq policies; the
// four-domain phone's mid cluster holds two, and the document names both, each swept.
TEST_F(RunnerTest, the_json_of_a_pressure_run_says_which_rule_gave_the_clusters_and_every_policy_swept)
{
    const struct {
        board b;
        std::vector<std::vector<std::string>> policies; // by cluster
    } cases[] = {
        {{"phone_4_3_1_one_cluster", 8, {0, 4, 7}}, {{"0"}, {"4"}, {"7"}}},
        {{"phone_2_3_2_1_domains", 8, {0, 2, 7}}, {{"0"}, {"2", "5"}, {"7"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.b.name);
        use_board(c.b);
        child_result result = run({"--pressure", "--time", "0", "--format", "json"});
        ASSERT_TRUE(exited_with(result, 0)) << result.output << errors();
        json_leaves doc;
        ASSERT_TRUE(conforms(result.output, &doc));
        expect_leaves(doc, {{"result", "pass"},
                            {"domains.cluster_rule", "cpufreq_policy"},
                            {"domains.idle.switched", "true"},
                            {"domains.policies_not_kept", "0"}});
        EXPECT_GT(std::stoll(doc["domains.idle.nodes"]), 0);
        const std::string windows = std::to_string(4 * std::stoll(doc["sweep.passes"]));
        for (size_t i = 0; i < c.policies.size(); ++i) {
            const std::string cluster = "domains.clusters." + std::to_string(i) + ".";
            EXPECT_EQ(doc[cluster + "first_cpu"], std::to_string(c.b.cluster_first_cpus[i])) << i;
            for (size_t n = 0; n < c.policies[i].size(); ++n) {
                const std::string policy = cluster + "policies." + std::to_string(n) + ".";
                expect_leaves(
                    doc,
                    {{policy + "policy", c.policies[i][n]}, {policy + "swept", "true"}, {policy + "windows", windows}});
            }
            EXPECT_EQ(doc.count(cluster + "policies." + std::to_string(c.policies[i].size()) + ".policy"), 0u) << i;
        }
        expect_device_put_back(rig::journal(), c.b);
    }
}

// ---- every CPU in a pair --------------------------------------------------------------------------

int phone_cluster_of(int cpu)
{
    int cluster = -1;
    for (int first : kPhone.cluster_first_cpus) {
        cluster += first <= cpu ? 1 : 0;
    }
    return cluster;
}

// Each pair the rotation tested is a point of its own, in the document as in the pin log: every
// CPU of the phone in a pair with a CPU of another cluster, the sweep and the restore after them.
TEST_F(RunnerTest, an_every_cpu_run_reports_each_rotated_pair_and_puts_every_cpu_into_one_across_clusters)
{
    child_result result = run({"--pressure", "--every-cpu", "--time", "0", "--format", "json"});
    ASSERT_TRUE(exited_with(result, 0)) << result.output << errors();
    json_leaves doc;
    ASSERT_TRUE(conforms(result.output, &doc));
    expect_leaves(doc, {{"mode", "pressure"},
                        {"result", "pass"},
                        {"run_state", "completed"},
                        {"sweep.state", "ran"},
                        {"restore.result", "complete"},
                        {"rotation.pairs_not_kept", "0"},
                        {"domains.idle.state", "switched"}});
    // The rotating pairs leave the sweep as it is: every policy locked four times a pass.
    for (int i = 0; i < 3; ++i) {
        const std::string policy = "domains.clusters." + std::to_string(i) + ".policies.0.";
        EXPECT_EQ(doc[policy + "swept"], "true") << i;
        EXPECT_EQ(doc[policy + "windows"], std::to_string(4 * std::stoll(doc["sweep.passes"]))) << i;
    }
    EXPECT_GE(std::stoll(doc["rotation.rounds"]), std::stoll(doc["rotation.rounds_to_cover"]));

    std::set<std::pair<int, int>> reported;
    for (int i = 0; doc.count("pairs." + std::to_string(i) + ".cpus.0") != 0; ++i) {
        std::string pair = "pairs." + std::to_string(i) + ".";
        EXPECT_EQ(doc[pair + "index"], std::to_string(i));
        EXPECT_EQ(doc[pair + "result"], "pass") << i;
        EXPECT_GT(std::stoll(doc[pair + "cycles"]), 0) << i;
        reported.insert({std::stoi(doc[pair + "cpus.0"]), std::stoi(doc[pair + "cpus.1"])});
    }
    EXPECT_EQ(reported, every_pair_pinned(pins()));
    std::set<int> in_a_pair;
    for (const auto &[x, y] : reported) {
        EXPECT_NE(phone_cluster_of(x), phone_cluster_of(y)) << x << ", " << y;
        in_a_pair.insert(x);
        in_a_pair.insert(y);
    }
    std::set<int> every_cpu;
    for (int cpu = 0; cpu < kPhone.cpus; ++cpu) {
        every_cpu.insert(cpu);
    }
    EXPECT_EQ(in_a_pair, every_cpu);
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(RunnerTest, the_ktap_of_an_every_cpu_run_has_a_test_point_per_rotated_pair_then_the_sweep_and_the_restore)
{
    child_result result =
        run({"--pressure", "--every-cpu", "--time", "0", "--format", "ktap"}, {"COHPROBE_PROBE_CORRUPT=4"});
    EXPECT_TRUE(exited_with(result, 1)) << result.output << errors();
    ktap_document doc = parse_ktap(result.output);
    expect_well_formed(doc);
    ASSERT_GE(doc.points.size(), 6u) << result.output;
    const size_t pairs = doc.points.size() - 2;
    EXPECT_EQ(doc.points[pairs].name, "sweep");
    EXPECT_EQ(doc.points[pairs + 1].name, "restore");
    EXPECT_TRUE(doc.points[pairs + 1].ok);
    std::set<std::string> names;
    size_t failed = 0;
    static const std::regex pair_name(R"(^pair_(\d+)_(\d+)$)");
    for (size_t i = 0; i < pairs; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(doc.points[i].name, m, pair_name)) << doc.points[i].name;
        EXPECT_NE(phone_cluster_of(std::stoi(m[1])), phone_cluster_of(std::stoi(m[2]))) << doc.points[i].name;
        EXPECT_TRUE(names.insert(doc.points[i].name).second) << "twice: " << doc.points[i].name;
        failed += doc.points[i].ok ? 0 : 1;
    }
    // The probe damages the buffer in the pairs whose main side is CPU 4 alone; the others pass.
    EXPECT_GE(failed, 1u) << result.output;
    EXPECT_LT(failed, pairs) << result.output;
}

} // namespace

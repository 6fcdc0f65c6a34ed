// The cohprobe command's line: its usage, a single pair run with its pass and fail lines, and how
// the pressure argument is read.
// The real programs run inside the rig on fixture boards, watched through their standard output,
// exit status, the platform log, the write journal of the emulated sysfs and a preloaded probe
// that records where every pair process pinned itself and can damage or stall a pair from outside.
#include "common/child_process.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using cohprobe_test::child_process;
using cohprobe_test::child_result;
using cohprobe_test::split_lines;
using cohprobe_test::wait_child;
using cohprobe_test::wait_until;
using cohprobe_test::without_line_numbers;

using namespace driver_test;

namespace {

const std::vector<std::string> kUsage = {
    "usage: cohprobe [pressure] [cpux] [cpuy] [runtime]",
    "[pressure] - 0:off 1:on",
    "[cpux]     - 0~3",
    "[cpuy]     - 4~7",
    "[runtime] -  How many seconds the test should run.",
    "",
    "When pressure is 1, cpux and cpuy has no usage.",
};

TEST_F(DriverTest, a_wrong_argument_count_prints_the_six_usage_lines_and_exits_255_without_touching_sysfs)
{
    std::string usage;
    for (const std::string &line : kUsage) {
        usage += line + "\n";
    }
    const std::vector<std::vector<std::string>> counts = {{}, {"0", "0", "4"}, {"0", "0", "4", "10", "extra"}};
    for (const auto &args : counts) {
        child_result result = wait_child(command(args), kShortRunLimit);
        EXPECT_TRUE(exited_with(result, 255)) << args.size() << " arguments";
        EXPECT_EQ(result.output, usage) << args.size() << " arguments";
    }
    EXPECT_TRUE(rig::journal().empty());
    EXPECT_TRUE(pins().empty());
    EXPECT_TRUE(rig::log_records().empty());
}

TEST_F(DriverTest, a_single_pair_run_on_two_allowed_cpus_prints_discovery_then_the_pass_line)
{
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    child_process child = command({"0", a, b, "1"});
    // While it runs, the kernel holds each process on its own CPU. The probe logs a pinning just
    // before it is made, hence the wait.
    std::string main_cpus;
    std::string sub_cpus;
    bool pinned = wait_until(
        [&] {
            pid_t sub = -1;
            for (const pin &p : pins()) {
                if (p.parent == child.pid) {
                    sub = p.pid;
                }
            }
            // The last reading of each is kept for the message: the processes end with the run.
            std::string main_now = cohprobe_test::cpus_allowed_list(child.pid);
            std::string sub_now = sub > 0 ? cohprobe_test::cpus_allowed_list(sub) : "";
            main_cpus = main_now.empty() ? main_cpus : main_now;
            sub_cpus = sub_now.empty() ? sub_cpus : sub_now;
            return main_now == a && sub_now == b;
        },
        10);
    EXPECT_TRUE(pinned) << "command's process on " << main_cpus << ", its sub process on " << sub_cpus;
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_EQ(without_line_numbers(result.output), discovery_lines_4_3_1() + "[main]cci test pass!\n");
    // The command's own process took cpux, its sub process cpuy; nothing was written to sysfs.
    EXPECT_EQ(pair_pinned_in(pins(), child.pid), std::make_pair(std::stoi(a), std::stoi(b)));
    EXPECT_TRUE(rig::journal().empty());
    // The result line is not a report: the platform log holds discovery's records only.
    for (const auto &record : rig::log_records()) {
        EXPECT_NE(record.message.find("print_topo_and_cci_info"), std::string::npos) << record.message;
    }
}

TEST_F(DriverTest, a_single_pair_run_whose_buffer_is_damaged_prints_its_failure_then_the_fail_line)
{
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    child_process child = command({"0", a, b, "5"}, {"COHPROBE_PROBE_CORRUPT=" + a});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 255));
    auto lines = split_lines(without_line_numbers(result.output));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[main]cci test fail!");
    EXPECT_EQ(lines_with(result.output, "[cmp_global_mem]").size(), 1u) << result.output;
    auto failed = lines_with(result.output, "CCI single test FAILED");
    ASSERT_EQ(failed.size(), 1u) << result.output;
    EXPECT_NE(failed[0].find("cpu_pair:" + a + "," + b + ". Fail step:2."), std::string::npos) << failed[0];

    // Per process: the sub process saw the damage, the command's own process reported the cycle.
    pid_t sub = -1;
    for (const pin &p : pins()) {
        if (p.parent == child.pid) {
            sub = p.pid;
        }
    }
    bool saw_compare = false;
    bool saw_failed = false;
    for (const auto &record : rig::log_records()) {
        if (record.message.find("[cmp_global_mem]") != std::string::npos) {
            saw_compare = true;
            EXPECT_EQ(record.pid, sub);
        }
        if (record.message.find("CCI single test FAILED") != std::string::npos) {
            saw_failed = true;
            EXPECT_EQ(record.pid, child.pid);
        }
    }
    EXPECT_TRUE(saw_compare);
    EXPECT_TRUE(saw_failed);
}

TEST_F(DriverTest, the_pressure_argument_is_read_as_a_number)
{
    // "abc" reads as 0: the single-pair test, which writes nothing.
    child_result single = wait_child(command({"abc", "0", "1", "0"}), kShortRunLimit);
    EXPECT_TRUE(exited_with(single, 0));
    EXPECT_EQ(run_lines(single.output), (std::vector<std::string>{"[main]cci test pass!"}));
    EXPECT_TRUE(rig::journal().empty());

    // 2 is not 0: the pressure run, with its sweep.
    child_result pressure = wait_child(command({"2", "x", "y", "0"}), kShortRunLimit);
    EXPECT_TRUE(exited_with(pressure, 0));
    EXPECT_EQ(run_lines(pressure.output), (std::vector<std::string>{"[main]cci pressure test pass!"}));
    auto journal = rig::journal();
    expect_swept(journal, kPhone);
    expect_device_put_back(journal, kPhone);
}

} // namespace

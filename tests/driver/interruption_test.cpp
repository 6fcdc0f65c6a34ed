// A run interrupted: stop signals during the sweep or a segment's window, SIGKILL, a full pipe,
// and a host's own dispositions and sweeps; the device put back and nothing left behind.
// The real programs run inside the rig on fixture boards, watched through their standard output,
// exit status, the platform log, the write journal of the emulated sysfs and a preloaded probe
// that records where every pair process pinned itself and can damage or stall a pair from outside.
#include "common/child_process.h"
#include "common/sysfs_paths.h"
#include "driver_support.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using cohprobe_test::child_process;
using cohprobe_test::child_result;
using cohprobe_test::devfreq_node;
using cohprobe_test::start_child;
using cohprobe_test::wait_child;
using cohprobe_test::wait_until;

using namespace driver_test;

namespace {

class InterruptTest : public DriverTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptTest, a_stop_signal_during_the_sweep_puts_the_device_back_then_ends_the_command_by_it)
{
    const int signal_number = GetParam();
    child_process child = command({"1", "x", "y", "600"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    ASSERT_TRUE(wait_until([&] { return pairs_pinned_by(pins(), child.pid).size() == 3; }, 30));
    int64_t sent_ns = monotonic_ns();
    ASSERT_EQ(kill(child.pid, signal_number), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, signal_number)) << "status " << result.status << "\n" << result.output;
    EXPECT_EQ(lines_with(result.output, "[cci_inner]"),
              (std::vector<std::string>{"[L2Cache][E][cci_inner][#]stopped by signal " + std::to_string(signal_number) +
                                            ", pair processes ended",
                                        "[L2Cache][E][cci_inner][#]CCI pressure test FAIL"}));
    // The command ends by the signal, not with a verdict of its own.
    EXPECT_TRUE(lines_with(result.output, "[main]").empty()) << result.output;
    auto journal = rig::journal();
    EXPECT_LE(locks_written_after(journal, sent_ns), 3u);
    expect_device_put_back(journal, kPhone);
    std::string leftovers;
    EXPECT_TRUE(cohprobe_test::no_descendant_left(30, &leftovers)) << leftovers;
    expect_no_segment_of(child.pid);
}

std::string signal_name(const ::testing::TestParamInfo<int> &info)
{
    return info.param == SIGINT ? "sigint" : info.param == SIGTERM ? "sigterm" : "sighup";
}

INSTANTIATE_TEST_SUITE_P(StopSignals, InterruptTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP), signal_name);

TEST_F(DriverTest, a_pressure_run_killed_with_sigkill_leaves_no_pair_or_sub_process_running)
{
    // Run time -1: left alone, every pair would run until a cycle fails.
    child_process child = command({"1", "x", "y", "-1"});
    // Three pair processes and their three subs have pinned themselves.
    ASSERT_TRUE(wait_until([&] { return pins().size() == 6; }, 30));
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    int64_t killed_ns = monotonic_ns();
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGKILL));
    std::string leftovers;
    // The pair processes end at once; three seconds allow for a loaded machine.
    EXPECT_TRUE(cohprobe_test::no_descendant_left(3, &leftovers)) << leftovers;
    EXPECT_LT(monotonic_ns() - killed_ns, 3000000000LL);
}

TEST_F(DriverTest, a_stop_signal_between_a_segments_creation_and_its_removal_mark_leaves_no_segment)
{
    // The probe sends the signal at the worst moment: the segment exists and is not yet marked.
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    child_process child = command({"0", a, b, "600"}, {"COHPROBE_PROBE_STOP_AT_SHMGET=" + std::to_string(SIGTERM)});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << "status " << result.status << "\n" << result.output;
    expect_no_segment_of(child.pid);
}

TEST_F(DriverTest, a_stopped_pressure_run_ends_a_pair_inside_its_segment_window_without_leaving_the_segment)
{
    // Every pair process lingers half a second between creating its segment and marking it; the
    // run is stopped in that time. SIGKILL there would leave the segment for ever.
    child_process child = command({"1", "x", "y", "600"}, {"COHPROBE_PROBE_PAUSE_AT_SHMGET=500"});
    auto windows = [&] {
        std::vector<pid_t> pids;
        std::ifstream in(pin_log_);
        std::string word;
        pid_t pid = 0;
        pid_t parent = 0;
        int cpu = 0;
        while (in >> word >> pid >> parent >> cpu) {
            if (word == "window" && parent == child.pid) {
                pids.push_back(pid);
            }
        }
        return pids;
    };
    ASSERT_TRUE(wait_until([&] { return !windows().empty(); }, 30));
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGINT)) << "status " << result.status << "\n" << result.output;
    std::set<pid_t> pairs;
    for (pid_t pid : windows()) {
        pairs.insert(pid);
    }
    for (pid_t creator : cohprobe_test::segment_creators()) {
        EXPECT_EQ(pairs.count(creator), 0u) << "segment of pair process " << creator << " left behind";
    }
}

TEST_F(DriverTest, report_lines_reach_a_full_pipe_whole_while_the_cycle_wait_bound_ticks)
{
    // Standard output is a one-page pipe that the test stops reading and fills itself: the line
    // on the lost sub waits in its write for several ticks of the cycle-wait bound.
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    std::atomic<bool> paused = false;
    std::atomic<bool> idle = false;
    std::atomic<bool> quit = false;
    std::string output;
    std::thread reader([&] {
        char chunk[512];
        while (!quit) {
            if (paused) {
                idle = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            idle = false;
            struct pollfd ready = {fds[0], POLLIN, 0};
            if (poll(&ready, 1, 10) <= 0) {
                continue;
            }
            ssize_t got = read(fds[0], chunk, sizeof(chunk));
            if (got <= 0) {
                return;
            }
            output.append(chunk, static_cast<size_t>(got));
        }
    });
    // A failed assertion returns early: the reader must not be left running.
    struct reader_stop {
        std::atomic<bool> &quit;
        std::thread &reader;
        ~reader_stop()
        {
            quit = true;
            if (reader.joinable()) {
                reader.join();
            }
        }
    } stop_reader{quit, reader};
    child_process child = start_child(COHPROBE_COMMAND_PATH, {"0", a, b, "600"}, probe_env(), fds[1]);
    (void)close(fds[1]);
    pid_t sub = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const pin &p : pins()) {
                if (p.parent == child.pid) {
                    sub = p.pid;
                }
            }
            return sub > 0;
        },
        30));
    // Past the settle time: the cycles and the bound's ticks are running, and all the discovery
    // lines are out.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    paused = true;
    ASSERT_TRUE(wait_until([&] { return idle.load(); }, 5));
    int queued = 0;
    ASSERT_EQ(ioctl(fds[0], FIONREAD, &queued), 0);
    // Filler the command never writes, taken out again below.
    std::string filler(static_cast<size_t>(capacity - queued), '\x01');
    int filler_fd = open(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(filler_fd, 0);
    ASSERT_EQ(write(filler_fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    (void)close(filler_fd);
    ASSERT_EQ(kill(sub, SIGKILL), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    paused = false;
    child_result result = wait_child(child, kShortRunLimit);
    reader.join();
    (void)close(fds[0]);
    output.erase(std::remove(output.begin(), output.end(), '\x01'), output.end());
    EXPECT_TRUE(exited_with(result, 255)) << output;
    std::string pair = "cpu_pair:" + a + "," + b;
    EXPECT_EQ(lines_with(output, "killed in cycle").size(), 1u) << output;
    for (const std::string &line : lines_with(output, "killed in cycle")) {
        EXPECT_EQ(line.rfind("[L2Cache][E][cci_main][#]sub process " + std::to_string(sub) + " of " + pair, 0), 0u)
            << line;
        EXPECT_NE(line.find(", signal: 9"), std::string::npos) << line;
    }
    EXPECT_EQ(lines_with(output, "CCI single test FAILED").size(), 1u) << output;
    EXPECT_EQ(lines_with(output, "[main]"), (std::vector<std::string>{"[main]cci test fail!"})) << output;
}

TEST_F(DriverTest, a_stop_signal_that_arrives_while_the_guard_is_finished_still_ends_the_command_by_it)
{
    // The probe sends SIGTERM at the moment the guard hands SIGINT back to the default: the
    // record has been read and is about to be cleared.
    child_process child = command({"1", "x", "y", "0"}, {"COHPROBE_PROBE_STOP_IN_FINISH=" + std::to_string(SIGTERM)});
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << "status " << result.status << "\n" << result.output;
    EXPECT_TRUE(lines_with(result.output, "[main]").empty()) << result.output;
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, an_interrupted_single_pair_run_leaves_no_process_and_no_segment)
{
    auto cpus = cohprobe_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::string a = std::to_string(cpus.front());
    std::string b = std::to_string(cpus.size() > 1 ? cpus[1] : cpus.front());
    child_process child = command({"0", a, b, "600"});
    ASSERT_TRUE(wait_until([&] { return pins().size() == 2; }, 30));
    ASSERT_TRUE(wait_until([&] { return !cohprobe_test::segment_creators().empty(); }, 30));
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGINT));
    std::string leftovers;
    EXPECT_TRUE(cohprobe_test::no_descendant_left(30, &leftovers)) << leftovers;
    expect_no_segment_of(child.pid);
}

TEST_F(DriverTest, a_stop_signal_the_host_ignores_stays_ignored_and_the_run_goes_on)
{
    child_process child = host({"pressure", "0", "1", "ignore=INT"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    EXPECT_TRUE(lines_with(result.output, "stopped by signal").empty()) << result.output;
    auto lines = run_lines(result.output);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"result 0", "disposition INT ignore", "disposition TERM default",
                                        "disposition HUP default"}));
    auto journal = rig::journal();
    expect_swept(journal, kPhone);
    expect_device_put_back(journal, kPhone);
}

TEST_F(DriverTest, a_host_handler_gets_the_signal_after_the_cleanup_and_is_back_when_the_call_returns)
{
    child_process child = host({"pressure", "0", "600", "handler=TERM", "handler=HUP"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(exited_with(result, 0));
    std::vector<std::string> own =
        lines_by_step_or_prefix(run_lines(result.output), {"cci_inner"}, {"host", "result", "disposition"});
    EXPECT_EQ(own, (std::vector<std::string>{"[L2Cache][E][cci_inner][#]stopped by signal 15, pair processes ended",
                                             "[L2Cache][E][cci_inner][#]CCI pressure test FAIL", "host handler 15",
                                             "result -1", "disposition INT default", "disposition TERM host",
                                             "disposition HUP host"}));
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, a_hosts_own_sweep_stops_on_a_signal_and_puts_the_device_back_first)
{
    child_process child = host({"dvfs", "0", "600"});
    ASSERT_TRUE(wait_until([] { return sweep_under_way(kPhone); }, 30));
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGINT)) << result.output;
    expect_device_put_back(rig::journal(), kPhone);
}

TEST_F(DriverTest, a_hosts_own_devfreq_sweep_stops_on_a_signal_and_restores_every_device_first)
{
    child_process child = host({"kel_dvfs", "0", "600"});
    ASSERT_TRUE(wait_until(
        [] {
            for (const auto &entry : rig::journal()) {
                if (entry.path == devfreq_node(0, "min_freq")) {
                    return true;
                }
            }
            return false;
        },
        30));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    child_result result = wait_child(child, kShortRunLimit);
    EXPECT_TRUE(killed_by(result, SIGTERM)) << result.output;
    auto journal = rig::journal();
    for (int device : kPhone.cluster_first_cpus) {
        frequency_range range = devfreq_range(device);
        size_t min_at = 0;
        size_t max_at = 0;
        EXPECT_EQ(last_write(journal, devfreq_node(device, "min_freq"), &min_at), range.lowest) << device;
        EXPECT_EQ(last_write(journal, devfreq_node(device, "max_freq"), &max_at), range.highest) << device;
        EXPECT_GT(max_at, min_at) << device;
    }
}

} // namespace

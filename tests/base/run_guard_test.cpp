// The two guards of a run that changes the device, as one process sees them: the device lock and
// the stop guard are taken once per run and never nest.
#include "base/run_lock.h"
#include "base/stop_request.h"
#include "common/checked_child.h"
#include "common/device_lock.h"
#include "common/stdout_capture.h"
#include "rig/rig_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

// The lock's name lives in the network namespace: outside the rig's private one this program
// refuses to run.
const std::string rig_nonce = rig::require_inside_or_die();

using cohprobe_test::checked_child;
using cohprobe_test::child_bytes;
using cohprobe_test::device_lock_free;

TEST(RunLock, a_second_acquire_in_the_holding_process_is_refused_and_the_lock_held_stays)
{
    child_bytes child = checked_child([] {
        std::string seen;
        seen += cohprobe::run_lock_acquire("unit_a", "first") == 0 ? "first taken;" : "first refused;";
        int32_t second = 0;
        std::string report =
            cohprobe_test::capture_stdout([&] { second = cohprobe::run_lock_acquire("unit_b", "second"); });
        seen += second == -1 ? "second refused;" : "second taken;";
        seen += cohprobe_test::without_line_numbers(report);
        seen += device_lock_free() ? "free after the refusal;" : "held after the refusal;";
        cohprobe::run_lock_release();
        seen += device_lock_free() ? "free after one release;" : "held after one release;";
        cohprobe::run_lock_release();
        seen += device_lock_free() ? "free after a second release" : "held after a second release";
        return seen;
    });
    EXPECT_EQ(child.data, "first taken;second refused;"
                          "[L2Cache][E][second][#]another run holds the device, not started\n"
                          "held after the refusal;free after one release;free after a second release");
}

volatile sig_atomic_t g_host_caught = 0;

void host_handler(int)
{
    g_host_caught = g_host_caught + 1;
}

bool host_handler_in_force()
{
    struct sigaction current = {};
    return sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == host_handler;
}

// A second install must not save the guard's own handler as the host's: the first finish gives
// the host its disposition back and the recorded signal with it.
TEST(StopRequest, a_second_install_under_an_open_guard_changes_nothing_and_the_first_finish_ends_the_guard)
{
    child_bytes child = checked_child([] {
        struct sigaction host = {};
        host.sa_handler = host_handler;
        (void)sigemptyset(&host.sa_mask);
        (void)sigaction(SIGHUP, &host, nullptr);
        std::string seen;
        cohprobe::stop_request_install();
        cohprobe::stop_request_install();
        (void)raise(SIGHUP);
        seen += cohprobe::stop_requested() ? "recorded;" : "not recorded;";
        seen += "host caught " + std::to_string(g_host_caught) + " under the guard;";
        cohprobe::stop_request_finish();
        seen += "host caught " + std::to_string(g_host_caught) + " after one finish;";
        seen += host_handler_in_force() ? "host's handler back;" : "host's handler not back;";
        seen += cohprobe::stop_requested() ? "still recorded;" : "record cleared;";
        cohprobe::stop_request_finish();
        seen += "host caught " + std::to_string(g_host_caught) + " after a second finish;";
        seen += host_handler_in_force() ? "host's handler in force" : "host's handler gone";
        return seen;
    });
    EXPECT_EQ(child.data, "recorded;host caught 0 under the guard;host caught 1 after one finish;"
                          "host's handler back;record cleared;host caught 1 after a second finish;"
                          "host's handler in force");
}

} // namespace

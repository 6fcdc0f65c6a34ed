// The sub process of the pair test, from its fork to its teardown.
#include "engine/sub_process.h"

#include "base/signal_hold.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "engine/handshake.h"
#include "engine/pair_protocol.h"
#include "engine/pair_report.h"
#include "engine/pair_state.h"

#include <cerrno>
#include <csignal>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace cohprobe;

constexpr const auto &log_unit = kEngineLogUnit;

constexpr uint32_t kCpuSetBits = COHPROBE_CPU_SLOTS;
static_assert(sizeof(cpu_set_t) * 8 == kCpuSetBits, "the pinning set is 1024 bits (128 bytes)");
constexpr unsigned int kSubSleepSec = 100;
constexpr int kTeardownPolls = 100;
constexpr useconds_t kTeardownPollUs = 200000;

void release_sub_signals()
{
    sigset_t sub = sub_held_signals();
    (void)sigprocmask(SIG_UNBLOCK, &sub, nullptr);
}

} // namespace

namespace cohprobe {

// A CPU number outside the set leaves it empty, so the kernel refuses it. So it does for a CPU
// that is absent, offline or outside the process's cpuset (EINVAL): a side that is not where the
// pair names it tests nothing of that pair, so the caller warns and the pair test fails.
int pin_to_cpu(pid_t pid, int32_t cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (static_cast<uint32_t>(cpu) < kCpuSetBits) {
        CPU_SET(static_cast<uint32_t>(cpu), &set);
    }
    return sched_setaffinity(pid, sizeof(set), &set);
}

sigset_t sub_held_signals()
{
    sigset_t set = signal_set(kProtocolSignals);
    (void)sigaddset(&set, SIGQUIT);
    return set;
}

// The sub process must never outlive the main one: it would sit pinned to its CPU for ever. The
// parent may have died before the death signal was asked for, hence the check after it.
bool bind_sub_to_main()
{
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == g_info.main_pid;
}

void cci_process_sub(int32_t cpuy)
{
    // Ending here is what tells the main process: its cycle-wait bound finds this process gone.
    if (pin_to_cpu(getpid(), cpuy) == -1) {
        COHPROBE_REPORT("cci_process_sub", "WARNING: Could not set CPU Affinity, continuing...\n");
        pair_report_sub_failed(CCI_PAIR_CATEGORY_UNPINNABLE);
        return;
    }
    if (!install_sub_handlers()) {
        pair_report_sub_failed(CCI_PAIR_CATEGORY_SETUP);
        return;
    }
    // Held back since the fork: a step signal that came early waits for the handler instead of
    // ending the process by its default action.
    release_sub_signals();
    for (;;) {
        (void)sleep(kSubSleepSec);
    }
}

void stop_sub_process(bool send_quit, int32_t cpux, int32_t cpuy)
{
    if (send_quit && kill(g_info.sub_pid, SIGQUIT) != 0) {
        int send_errno = errno;
        report_send_failure("cci_main", SIGQUIT, g_info.sub_pid, send_errno);
    }
    for (int poll = 0; poll < kTeardownPolls; ++poll) {
        (void)usleep(kTeardownPollUs);
        if (waitpid(g_info.sub_pid, nullptr, WNOHANG) != 0) {
            return;
        }
    }
    // Left running, the sub process would keep its CPU pinned for ever.
    COHPROBE_REPORT_SUB_PROCESS(g_info.sub_pid, cpux, cpuy, "did not end on SIGQUIT, killed\n");
    (void)kill(g_info.sub_pid, SIGKILL);
    while (waitpid(g_info.sub_pid, nullptr, 0) == -1 && errno == EINTR) {
    }
}

} // namespace cohprobe

// The pair coherency engine: two processes pinned to two CPUs hand a 1024-byte System V buffer to
// each other with real-time signals, each filling it with a pattern and checking what the other
// side wrote. This file sets a pair test up, runs it and tears it down, and holds the engine's
// exported functions.
#include "engine/cohprobe_process.h"

#include "base/local_time.h"
#include "base/random_pattern.h"
#include "base/signal_hold.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "engine/cycle_loop.h"
#include "engine/foreign_signals.h"
#include "engine/handshake.h"
#include "engine/pair_protocol.h"
#include "engine/pair_report.h"
#include "engine/pair_state.h"
#include "engine/self_check.h"
#include "engine/shared_segment.h"
#include "engine/sub_process.h"
#include "securec.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace cohprobe {

cci_info g_info = {
    {0x5A, 0xA5, 0x3C, 0x0F, 0x00, 0x00, 0x00, 0x00}, nullptr, 0, 0, 0, 0, 0, 0, {},
};

} // namespace cohprobe

namespace {

using namespace cohprobe;

constexpr const auto &log_unit = kEngineLogUnit;

constexpr size_t kRandomEntries = kPatternCount / 2;
// Time the sub process gets to pin itself before the first cycle.
constexpr useconds_t kSettleUs = 300000;

// Figures of the last cci_main, for get_cci_last_stats.
struct last_run {
    bool valid;
    cci_stats stats;
};
last_run g_last_run = {};

} // namespace

namespace cohprobe {

int32_t _prepare_cohprobe()
{
    uint32_t random_entries[kRandomEntries] = {};
    if (sem_init(&g_info.sem, 0, 0) == -1) {
        COHPROBE_REPORT("_prepare_cohprobe", "sem_init fail\n");
        return -1;
    }
    g_info.pattern_index = -1;
    g_info.cycle_done = 0;
    g_info.fail_step = kCycleRunning;
    if (map_marks() != 0) {
        return -1;
    }
    if (read_random_pattern(random_entries, kRandomEntries) == -1) {
        COHPROBE_REPORT("_prepare_cohprobe", "get_random_pattern fail!\n");
    }
    for (size_t i = 0; i < kRandomEntries; ++i) {
        g_info.pattern[kRandomEntries + i] = static_cast<uint8_t>(random_entries[i] & 0xFFu);
    }
    // A segment lives on after its creator unless it is marked for removal, which is possible
    // only once it is attached. Every signal that can be held waits over that window, so a stop
    // request cannot end the process in between; SIGKILL alone still can.
    sigset_t previous;
    hold_every_signal(&previous);
    bool made = create_segment() == 0 && attach_segment() == 0;
    restore_signal_mask(&previous);
    if (!made) {
        return -1;
    }
    (void)memset_s(g_info.global_mem, kSharedMemSize, 0, kSharedMemSize);
    return 0;
}

int32_t initialize_cci_main(int32_t cpux, int32_t cpuy)
{
    g_info.main_pid = getpid();
    forget_foreign_signals();
    forget_refused_send();
    if (pin_to_cpu(g_info.main_pid, cpux) == -1) {
        COHPROBE_REPORT("initialize_cci_main", "WARNING: Could not set CPU Affinity, continuing...\n");
        return CCI_PAIR_CATEGORY_UNPINNABLE;
    }
    if (_prepare_cohprobe() != 0) {
        return CCI_PAIR_CATEGORY_SETUP;
    }
    self_check_begin_pair(cpux, cpuy);
    sigset_t sub = sub_held_signals();
    sigset_t previous;
    hold_signals(sub, &previous);
    g_info.sub_pid = fork();
    if (g_info.sub_pid == 0) {
        if (bind_sub_to_main()) {
            cci_process_sub(cpuy);
        }
        _exit(-1);
    }
    if (g_info.sub_pid == -1) {
        restore_signal_mask(&previous);
        COHPROBE_REPORT("initialize_cci_main", "create child process failed\n");
        return CCI_PAIR_CATEGORY_SETUP;
    }
    // Installed while the signals are still held: one sent from outside as soon as the sub exists
    // waits for the handler instead of ending this process by its default action.
    bool installed = install_main_handlers();
    restore_signal_mask(&previous);
    if (!installed) {
        stop_sub_process(true, cpux, cpuy);
        return CCI_PAIR_CATEGORY_SETUP;
    }
    return CCI_PAIR_CATEGORY_NONE;
}

int32_t run_pair_test(int32_t cpux, int32_t cpuy, uint32_t runtime, const pair_test_links &links)
{
    g_last_run = {true, {}};
    cycle_run run = {};
    run.cpux = cpux;
    run.cpuy = cpuy;
    // Both sides on one CPU pass their bytes through that CPU's own cache: no coherency between
    // two CPUs is tested.
    if (cpux == cpuy) {
        COHPROBE_REPORT("cci_main", "cpu_pair:%d,%d names one CPU twice: a pair test needs two CPUs\n", cpux, cpuy);
        return -1;
    }
    pair_report_open(cpux, cpuy, links.report_sink);
    int32_t setup_category = initialize_cci_main(cpux, cpuy);
    if (setup_category != CCI_PAIR_CATEGORY_NONE) {
        release_shared_buffer();
        pair_report_close(0, 0, kCycleRunning, false, setup_category);
        return -1;
    }
    (void)usleep(kSettleUs);
    run_cycles(run, runtime, links.end_hold);
    int64_t elapsed_usec = monotonic_usec() - run.start_usec;
    report_foreign_signals("cci_main");
    if (run_failed(run)) {
        report_failed_run(run, elapsed_usec);
    }
    stop_sub_process(!run.reaped_elsewhere, cpux, cpuy);
    release_shared_buffer();
    g_last_run.stats = {run.cycles, elapsed_usec, run.fail_step};
    pair_report_close(run.cycles, elapsed_usec, run.fail_step, !run_failed(run), run_category(run));
    return run_failed(run) ? -1 : 0;
}

} // namespace cohprobe

extern "C" int32_t cci_main(int32_t cpux, int32_t cpuy, uint32_t runtime)
{
    return cohprobe::run_pair_test(cpux, cpuy, runtime, {});
}

// Asking before any run of this process is an answer ("nothing yet"), not a fault of the caller,
// so it is not reported; a null record is.
extern "C" int32_t get_cci_last_stats(cci_stats *stats)
{
    if (stats == nullptr) {
        COHPROBE_REPORT("get_cci_last_stats", "invalid param\n");
        return -1;
    }
    if (!g_last_run.valid) {
        return -1;
    }
    *stats = g_last_run.stats;
    return 0;
}

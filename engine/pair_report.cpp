// The pair test's record of itself, in memory that outlives the writer's process: anonymous and
// shared, so that a fork keeps it common to parent and child.
#include "engine/pair_report.h"

#include "base/local_time.h"
#include "cohprobe_log.h"
#include "engine/pair_protocol.h"

#include <sys/mman.h>

namespace {

using namespace cohprobe;

constexpr const auto &log_unit = kEngineLogUnit;

// The record of the current cci_main, and whether the call mapped it itself.
pair_report *g_current = nullptr;
bool g_current_owned = false;

struct last_figures {
    bool valid;
    cci_pair_figures figures;
};
last_figures g_last = {};

void clear(pair_report &report)
{
    report.state = static_cast<int32_t>(pair_report_state::empty);
    report.cpux = 0;
    report.cpuy = 0;
    report.fail_step = 0;
    report.passed = 0;
    report.unused = 0;
    report.cycles = 0;
    report.start_usec = 0;
    report.elapsed_usec = 0;
    report.mismatch_seen = 0;
    report.mismatch_offset = 0;
    report.expected = 0;
    report.found = 0;
}

} // namespace

namespace cohprobe {

void pair_report_open(int32_t cpux, int32_t cpuy, pair_report *sink)
{
    g_current = sink;
    g_current_owned = false;
    if (g_current == nullptr) {
        void *page = mmap(nullptr, sizeof(pair_report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // Without it the test runs all the same; only a mismatch found by the sub process goes
        // unrecorded.
        if (page != MAP_FAILED) {
            g_current = static_cast<pair_report *>(page);
            g_current_owned = true;
        }
    }
    if (g_current == nullptr) {
        return;
    }
    clear(*g_current);
    g_current->cpux = cpux;
    g_current->cpuy = cpuy;
    g_current->state = static_cast<int32_t>(pair_report_state::set_up);
}

void pair_report_started(int64_t start_usec)
{
    if (g_current == nullptr) {
        return;
    }
    g_current->start_usec = start_usec;
    g_current->state = static_cast<int32_t>(pair_report_state::cycling);
}

void pair_report_cycles(uint64_t cycles)
{
    if (g_current != nullptr) {
        g_current->cycles = cycles;
    }
}

void pair_report_mismatch(uint32_t offset, uint8_t expected, uint8_t found)
{
    // One cycle fails at most one compare, and the test ends with it: the first one is the one.
    if (g_current == nullptr || g_current->mismatch_seen != 0) {
        return;
    }
    g_current->mismatch_offset = offset;
    g_current->expected = expected;
    g_current->found = found;
    g_current->mismatch_seen = 1;
}

void pair_report_close(uint64_t cycles, int64_t elapsed_usec, int32_t fail_step, bool passed)
{
    g_last.valid = true;
    g_last.figures = {};
    if (g_current == nullptr) {
        g_last.figures.cycles = cycles;
        g_last.figures.elapsed_usec = elapsed_usec;
        g_last.figures.fail_step = fail_step;
        g_last.figures.outcome = passed ? CCI_PAIR_PASSED : CCI_PAIR_FAILED;
        return;
    }
    g_current->cycles = cycles;
    g_current->elapsed_usec = elapsed_usec;
    g_current->fail_step = fail_step;
    g_current->passed = passed ? 1 : 0;
    g_current->state = static_cast<int32_t>(pair_report_state::ended);
    pair_report_read(*g_current, g_last.figures);
    if (g_current_owned) {
        (void)munmap(g_current, sizeof(pair_report));
    }
    g_current = nullptr;
    g_current_owned = false;
}

bool pair_report_cycling(const pair_report &report)
{
    const int32_t state = report.state;
    return state == static_cast<int32_t>(pair_report_state::cycling) ||
           state == static_cast<int32_t>(pair_report_state::ended);
}

bool pair_report_ended(const pair_report &report)
{
    return report.state == static_cast<int32_t>(pair_report_state::ended);
}

void pair_report_read(const pair_report &report, cci_pair_figures &figures)
{
    figures.cpux = report.cpux;
    figures.cpuy = report.cpuy;
    figures.fail_step = report.fail_step;
    figures.cycles = report.cycles;
    auto state = static_cast<pair_report_state>(report.state);
    figures.outcome = CCI_PAIR_RUNNING;
    if (state == pair_report_state::ended) {
        figures.outcome = report.passed != 0 ? CCI_PAIR_PASSED : CCI_PAIR_FAILED;
        figures.elapsed_usec = report.elapsed_usec;
    } else if (state == pair_report_state::cycling) {
        figures.elapsed_usec = monotonic_usec() - report.start_usec;
    } else {
        figures.elapsed_usec = 0;
    }
    figures.mismatch_seen = report.mismatch_seen != 0 ? 1 : 0;
    figures.mismatch_offset = report.mismatch_offset;
    figures.expected = static_cast<uint8_t>(report.expected);
    figures.found = static_cast<uint8_t>(report.found);
}

} // namespace cohprobe

// Asking before any pair test of this process is an answer, as for get_cci_last_stats.
extern "C" int32_t get_cci_last_pair_figures(cci_pair_figures *figures)
{
    if (figures == nullptr) {
        COHPROBE_REPORT("get_cci_last_pair_figures", "invalid param\n");
        return -1;
    }
    if (!g_last.valid) {
        return -1;
    }
    *figures = g_last.figures;
    return 0;
}

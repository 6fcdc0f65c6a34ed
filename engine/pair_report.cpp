// The pair test's record of itself, in memory that outlives the writer's process: anonymous and
// shared, so that a fork keeps it common to parent and child.
#include "engine/pair_report.h"

#include "base/local_time.h"
#include "cohprobe_log.h"
#include "engine/pair_protocol.h"

#include <cstddef>
#include <sched.h>
#include <sys/mman.h>

// The category took the place of a reserved field: hosts built before it find the record as it was.
static_assert(offsetof(cci_pair_figures, category) == 44 && sizeof(cci_pair_figures) == 48,
              "the category sits where the reserved field was");

namespace {

using namespace cohprobe;

constexpr const auto &log_unit = kEngineLogUnit;

// The record of the current cci_main, and whether the call mapped it itself.
pair_report *g_current = nullptr;
bool g_current_owned = false;
// Readers of the current record from outside the call's own flow (another thread of the host, a
// signal handler): the call's end unmaps the record only once none of them is still reading it.
int g_current_readers = 0;

struct last_figures {
    bool valid;
    cci_pair_figures figures;
};
last_figures g_last = {};

void clear(pair_report &report)
{
    report.state.publish(static_cast<int32_t>(pair_report_state::empty));
    report.cpux.publish(0);
    report.cpuy.publish(0);
    report.fail_step.publish(0);
    report.passed.publish(0);
    report.category.publish(CCI_PAIR_CATEGORY_NONE);
    report.cycles.publish(0);
    report.start_usec.publish(0);
    report.elapsed_usec.publish(0);
    report.mismatch_seen.publish(0);
    report.mismatch_offset.publish(0);
    report.expected.publish(0);
    report.found.publish(0);
}

} // namespace

namespace cohprobe {

void pair_report_open(int32_t cpux, int32_t cpuy, pair_report *sink)
{
    __atomic_store_n(&g_current, sink, __ATOMIC_SEQ_CST);
    g_current_owned = false;
    if (g_current == nullptr) {
        void *page = mmap(nullptr, sizeof(pair_report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // Without it the test runs all the same; only a mismatch found by the sub process goes
        // unrecorded.
        if (page != MAP_FAILED) {
            __atomic_store_n(&g_current, static_cast<pair_report *>(page), __ATOMIC_SEQ_CST);
            g_current_owned = true;
        }
    }
    if (g_current == nullptr) {
        return;
    }
    clear(*g_current);
    g_current->cpux.publish(cpux);
    g_current->cpuy.publish(cpuy);
    g_current->state.publish(static_cast<int32_t>(pair_report_state::set_up));
}

void pair_report_started(int64_t start_usec)
{
    if (g_current == nullptr) {
        return;
    }
    g_current->start_usec.publish(start_usec);
    g_current->state.publish(static_cast<int32_t>(pair_report_state::cycling));
}

void pair_report_cycles(uint64_t cycles)
{
    if (g_current != nullptr) {
        g_current->cycles.publish(cycles);
    }
}

void pair_report_mismatch(uint32_t offset, uint8_t expected, uint8_t found)
{
    // One cycle fails at most one compare, and the test ends with it: the first one is the one.
    if (g_current == nullptr || g_current->mismatch_seen.read() != 0) {
        return;
    }
    g_current->mismatch_offset.publish(offset);
    g_current->expected.publish(expected);
    g_current->found.publish(found);
    g_current->mismatch_seen.publish(1);
}

void pair_report_sub_failed(int32_t category)
{
    if (g_current != nullptr) {
        g_current->category.publish(category);
    }
}

void pair_report_close(uint64_t cycles, int64_t elapsed_usec, int32_t fail_step, bool passed, int32_t category)
{
    g_last.valid = true;
    g_last.figures = {};
    if (g_current == nullptr) {
        g_last.figures.cycles = cycles;
        g_last.figures.elapsed_usec = elapsed_usec;
        g_last.figures.fail_step = fail_step;
        g_last.figures.outcome = passed ? CCI_PAIR_PASSED : CCI_PAIR_FAILED;
        g_last.figures.category = category;
        return;
    }
    g_current->cycles.publish(cycles);
    g_current->elapsed_usec.publish(elapsed_usec);
    g_current->fail_step.publish(fail_step);
    g_current->passed.publish(passed ? 1 : 0);
    // The sub's own account of why it ended is the more precise one.
    bool sub_said_why = category == CCI_PAIR_CATEGORY_SUB_LOST && g_current->category.read() != CCI_PAIR_CATEGORY_NONE;
    if (!sub_said_why) {
        g_current->category.publish(passed ? CCI_PAIR_CATEGORY_NONE : category);
    }
    g_current->state.publish(static_cast<int32_t>(pair_report_state::ended));
    pair_report_read(*g_current, g_last.figures);
    pair_report *ended = g_current;
    __atomic_store_n(&g_current, nullptr, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&g_current_readers, __ATOMIC_SEQ_CST) != 0) {
        (void)sched_yield();
    }
    if (g_current_owned) {
        (void)munmap(ended, sizeof(pair_report));
    }
    g_current_owned = false;
}

bool pair_report_cycling(const pair_report &report)
{
    const int32_t state = report.state.read();
    return state == static_cast<int32_t>(pair_report_state::cycling) ||
           state == static_cast<int32_t>(pair_report_state::ended);
}

bool pair_report_ended(const pair_report &report)
{
    return report.state.read() == static_cast<int32_t>(pair_report_state::ended);
}

void pair_report_read(const pair_report &report, cci_pair_figures &figures)
{
    figures.cpux = report.cpux.read();
    figures.cpuy = report.cpuy.read();
    figures.fail_step = report.fail_step.read();
    figures.cycles = report.cycles.read();
    auto state = static_cast<pair_report_state>(report.state.read());
    figures.outcome = CCI_PAIR_RUNNING;
    if (state == pair_report_state::ended) {
        figures.outcome = report.passed.read() != 0 ? CCI_PAIR_PASSED : CCI_PAIR_FAILED;
        figures.elapsed_usec = report.elapsed_usec.read();
    } else if (state == pair_report_state::cycling) {
        figures.elapsed_usec = monotonic_usec() - report.start_usec.read();
    } else {
        figures.elapsed_usec = 0;
    }
    figures.mismatch_seen = report.mismatch_seen.read() != 0 ? 1 : 0;
    figures.mismatch_offset = report.mismatch_offset.read();
    figures.expected = static_cast<uint8_t>(report.expected.read());
    figures.found = static_cast<uint8_t>(report.found.read());
    figures.category = state == pair_report_state::ended ? report.category.read() : CCI_PAIR_CATEGORY_NONE;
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

// No report for a null pointer: a report is not async-signal-safe, and this call is.
extern "C" int32_t get_cci_pair_figures_so_far(cci_pair_figures *figures)
{
    if (figures == nullptr) {
        return -1;
    }
    (void)__atomic_add_fetch(&g_current_readers, 1, __ATOMIC_SEQ_CST);
    pair_report *current = __atomic_load_n(&g_current, __ATOMIC_SEQ_CST);
    cci_pair_figures now = {};
    if (current != nullptr) {
        cohprobe::pair_report_read(*current, now);
    }
    (void)__atomic_sub_fetch(&g_current_readers, 1, __ATOMIC_SEQ_CST);
    if (current == nullptr) {
        if (!g_last.valid) {
            return -1;
        }
        now = g_last.figures;
    }
    *figures = now;
    return 0;
}

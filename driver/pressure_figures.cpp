// A multi-pair run's figures. The pair processes are forked from the run, so their records live in
// one anonymous shared mapping made once per process and kept: a pair process writes its own slot
// as it cycles, and the run (or another thread of the host) reads it whenever it likes, also after
// the pair process died without a word. The run's own figures are plain memory of this process,
// published to a reading thread through the flags that cover them (base/published_record.h).
#include "driver/pressure_figures.h"

#include "base/local_time.h"
#include "base/published_record.h"
#include "cohprobe_log.h"
#include "dvfs/sweep_figures.h"

#include <cerrno>
#include <ctime>
#include <sys/mman.h>

#include <cstddef>

// Hosts read these records directly; the header states their layout.
static_assert(sizeof(cci_pair_figures) == 48 && offsetof(cci_pair_figures, cycles) == 16 &&
                  offsetof(cci_pair_figures, mismatch_offset) == 32 && offsetof(cci_pair_figures, found) == 38 &&
                  offsetof(cci_pair_figures, wait_status) == 40,
              "pair figures layout");
static_assert(sizeof(cci_sweep_figures) == 32 && offsetof(cci_sweep_figures, refused_writes) == 12 &&
                  offsetof(cci_sweep_figures, restore) == 24 && offsetof(cci_sweep_figures, current_cluster) == 28,
              "sweep figures layout");
static_assert(sizeof(cci_pressure_figures) == 208 && offsetof(cci_pressure_figures, elapsed_usec) == 24 &&
                  offsetof(cci_pressure_figures, pairs) == 32 && offsetof(cci_pressure_figures, sweep) == 176,
              "pressure figures layout");

namespace {

using namespace cohprobe;

constexpr char log_unit[] = "cohprobe_pressure";
constexpr uint32_t kPairSlots = COHPROBE_PAIR_SLOTS;

pair_report *g_slots = nullptr;
bool g_slots_tried = false;

// Written by the run's thread only; a reader takes a field once the flag that covers it says so.
cci_pressure_figures g_run = {};
bool g_with_sweep = false;
int64_t g_start_usec = 0;
static_assert(CCI_RUN_NONE == 0, "the state's zeros at load are no run");
published<int32_t> g_state = {};
published<bool> g_pair_final[kPairSlots] = {};

int32_t load_state()
{
    return g_state.read();
}

void store_state(int32_t state)
{
    g_state.publish(state);
}

bool is_final(uint32_t i)
{
    return g_pair_final[i].read();
}

void set_final(uint32_t i, bool final)
{
    g_pair_final[i].publish(final);
}

void map_slots()
{
    if (g_slots_tried) {
        return;
    }
    g_slots_tried = true;
    void *page =
        mmap(nullptr, sizeof(pair_report) * kPairSlots, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        int error = errno;
        COHPROBE_REPORT("cci_inner", "no shared memory for the pairs' figures, errno: %d\n", error);
        return;
    }
    g_slots = static_cast<pair_report *>(page);
}

// The figures of pair i as its own record gives them now.
cci_pair_figures live_pair(uint32_t i)
{
    cci_pair_figures figures = {};
    if (g_slots != nullptr) {
        pair_report_read(g_slots[i], figures);
    }
    figures.outcome = CCI_PAIR_RUNNING;
    if (g_slots == nullptr || g_slots[i].state.read() == static_cast<int32_t>(pair_report_state::empty)) {
        // Not yet in its pair test: the CPUs are the topology's.
        figures.cpux = static_cast<int32_t>(g_cpu_topo_config.cci_pair_x[i]);
        figures.cpuy = static_cast<int32_t>(g_cpu_topo_config.cci_pair_y[i]);
    }
    return figures;
}

} // namespace

namespace cohprobe {

void pressure_figures_begin(beside_pairs beside, uint32_t first, uint32_t end)
{
    const bool with_sweep = beside == beside_pairs::sweep;
    map_slots();
    store_state(CCI_RUN_NONE);
    g_run = {};
    g_run.version = COHPROBE_FIGURES_VERSION;
    g_run.result = -1;
    g_run.first_pair = first;
    g_run.pair_end = end;
    g_with_sweep = with_sweep;
    g_start_usec = monotonic_usec();
    if (with_sweep) {
        sweep_figures_reset();
    }
    domain_figures_begin(beside);
    for (uint32_t i = 0; i < kPairSlots; ++i) {
        g_run.pairs[i].outcome = CCI_PAIR_NOT_STARTED;
        set_final(i, i < first || i >= end);
        if (g_slots != nullptr) {
            g_slots[i].state.publish(static_cast<int32_t>(pair_report_state::empty));
        }
    }
    store_state(CCI_RUN_RUNNING);
}

pair_report *pressure_figures_slot(uint32_t i)
{
    return g_slots == nullptr || i >= kPairSlots ? nullptr : &g_slots[i];
}

bool pressure_figures_pair_ended_itself(uint32_t i)
{
    return g_slots != nullptr && i < kPairSlots &&
           g_slots[i].state.read() == static_cast<int32_t>(pair_report_state::ended);
}

void pressure_figures_pair_done(uint32_t i, int32_t outcome, int wait_status)
{
    if (i >= kPairSlots) {
        return;
    }
    cci_pair_figures figures = live_pair(i);
    figures.outcome = outcome;
    figures.wait_status = wait_status;
    g_run.pairs[i] = figures;
    set_final(i, true);
}

void pressure_figures_end(int32_t state, int32_t result, int stop_signal)
{
    g_run.state = state;
    g_run.result = result;
    g_run.stop_signal = stop_signal;
    g_run.elapsed_usec = monotonic_usec() - g_start_usec;
    if (g_with_sweep) {
        sweep_figures_read(g_run.sweep);
    }
    for (uint32_t i = 0; i < kPairSlots; ++i) {
        if (!is_final(i)) {
            pressure_figures_pair_done(i, CCI_PAIR_NOT_STARTED, 0);
        }
    }
    domain_figures_end(state);
    store_state(state);
}

} // namespace cohprobe

namespace {

// The run's state for a host's read of one of its records; no run (CCI_RUN_NONE) for a null
// pointer too, after a report under the reading call's name.
int32_t state_for_reader(const void *figures, const char *call)
{
    if (figures == nullptr) {
        COHPROBE_REPORT(call, "invalid param\n");
        return CCI_RUN_NONE;
    }
    return load_state();
}

} // namespace

extern "C" int32_t get_cci_pressure_figures(cci_pressure_figures *figures)
{
    int32_t state = state_for_reader(figures, "get_cci_pressure_figures");
    if (state == CCI_RUN_NONE) {
        return -1;
    }
    if (state != CCI_RUN_RUNNING) {
        *figures = g_run;
        return 0;
    }
    cci_pressure_figures now = {};
    now.version = g_run.version;
    now.state = CCI_RUN_RUNNING;
    now.result = -1;
    now.first_pair = g_run.first_pair;
    now.pair_end = g_run.pair_end;
    now.elapsed_usec = monotonic_usec() - g_start_usec;
    for (uint32_t i = 0; i < kPairSlots; ++i) {
        now.pairs[i] = is_final(i) ? g_run.pairs[i] : live_pair(i);
    }
    if (g_with_sweep) {
        sweep_figures_read(now.sweep);
    }
    *figures = now;
    return 0;
}

extern "C" int32_t get_cci_domain_figures(cci_domain_figures *figures)
{
    int32_t state = state_for_reader(figures, "get_cci_domain_figures");
    if (state == CCI_RUN_NONE) {
        return -1;
    }
    if (state != CCI_RUN_RUNNING) {
        *figures = cohprobe::domain_figures_kept();
        return 0;
    }
    cohprobe::domain_figures_read(CCI_RUN_RUNNING, *figures);
    return 0;
}

extern "C" const char *get_cohprobe_version(void)
{
    return COHPROBE_VERSION_TEXT;
}

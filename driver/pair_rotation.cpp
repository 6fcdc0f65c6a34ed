// The rounds of an every-CPU pressure run. The rotator is a child of the run, so the record it
// shares with the run lives in one anonymous shared mapping made once per process and kept, as the
// pairs' slots are: the rotator folds each round's figures into it as the round ends, and the run
// (or another thread of the host) reads it whenever it likes.
#include "driver/pair_rotation.h"

#include "base/local_time.h"
#include "cohprobe.h"
#include "cohprobe_log.h"

#include <cerrno>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

static_assert(sizeof(cci_rotation_figures) == 2344 && offsetof(cci_rotation_figures, elapsed_usec) == 32 &&
                  offsetof(cci_rotation_figures, pairs) == 40,
              "rotation figures layout");

namespace {

using namespace cohprobe;

constexpr char log_unit[] = "cohprobe_pressure";
// A round cycles this long before the next round's pairs take over from it. With the next round's
// set-up and settle time (0.3 s) and the reaping it lasts about 0.75 s, under the shortest pass of
// the sweep (one cluster locked four times for 200 ms), so that every pass sees a round at least.
constexpr int64_t kRoundCyclingUs = 200000;
constexpr useconds_t kRoundPollUs = 10000;
// What one round may take at most once the rotator has been let go, beyond a pair's own grace.
constexpr int64_t kRoundBoundUs = 2 * 1000000LL;
constexpr int kRoundParities = 2;

// Two rounds are under way at a time, the one ending and the one taking over: each has its
// records and its hold.
struct rotation_shared {
    cci_rotation_figures figures;
    pair_report rounds[kRoundParities][kPairSlots];
    // The rotator's own: cycling once its first round cycles, ended when it ends by itself.
    pair_report rotator;
    int32_t round_hold[kRoundParities];
};

rotation_shared *g_shared = nullptr;
int64_t g_start_usec = 0;
// The topology pairs that rotate, as the run read them before the rotator was forked.
uint32_t g_first = 0;
uint32_t g_end = 0;

bool map_shared()
{
    if (g_shared != nullptr) {
        return true;
    }
    void *page = mmap(nullptr, sizeof(rotation_shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        int error = errno;
        COHPROBE_REPORT("cci_inner", "no shared memory for the rotation of the pairs, errno: %d, not started\n", error);
        return false;
    }
    g_shared = static_cast<rotation_shared *>(page);
    return true;
}

// The present cluster that holds cpu, or -1.
int cluster_of(uint32_t cpu)
{
    const cpu_topo_config &topo = g_cpu_topo_config;
    for (int k = 0; k < COHPROBE_CLUSTER_SLOTS; ++k) {
        if (topo.has_cluster[k] != 0 && cpu >= topo.coreid_start[k] && cpu - topo.coreid_start[k] < topo.core_num[k]) {
            return k;
        }
    }
    return -1;
}

int32_t rotated(uint32_t cpu, uint32_t r)
{
    const int k = cluster_of(cpu);
    if (k < 0) {
        return static_cast<int32_t>(cpu);
    }
    const uint32_t start = g_cpu_topo_config.coreid_start[k];
    const uint32_t count = g_cpu_topo_config.core_num[k];
    return static_cast<int32_t>(start + (cpu - start + r % count) % count);
}

// A pair tested in several rounds keeps one entry: its cycles and time summed, and the first
// outcome other than a pass with what came with it.
void fold(cci_rotation_figures &figures, const cci_pair_figures &pair)
{
    for (uint32_t k = 0; k < figures.pair_count; ++k) {
        cci_pair_figures &kept = figures.pairs[k];
        if (kept.cpux != pair.cpux || kept.cpuy != pair.cpuy) {
            continue;
        }
        const uint64_t cycles = kept.cycles + pair.cycles;
        const int64_t elapsed_usec = kept.elapsed_usec + pair.elapsed_usec;
        if (kept.outcome == CCI_PAIR_PASSED && pair.outcome != CCI_PAIR_PASSED) {
            kept = pair;
        }
        kept.cycles = cycles;
        kept.elapsed_usec = elapsed_usec;
        return;
    }
    if (figures.pair_count < COHPROBE_ROTATION_PAIR_SLOTS) {
        figures.pairs[figures.pair_count] = pair;
        ++figures.pair_count;
    } else {
        ++figures.pairs_not_kept;
    }
}

void plan_round(pair_processes &round, uint32_t r, int parity)
{
    round = {};
    round.first = g_first;
    round.end = g_end;
    for (uint32_t i = g_first; i < g_end; ++i) {
        rotation_pair(i, r, &round.cpux[i], &round.cpuy[i]);
        round.sink[i] = &g_shared->rounds[parity][i];
        round.sink[i]->state.publish(static_cast<int32_t>(pair_report_state::empty));
    }
    hold_pairs_on(round, &g_shared->round_hold[parity]);
}

// Lets the round go, reaps it and folds its figures; true when a pair of it failed.
bool finish_round(pair_processes &round)
{
    release_pairs(round);
    (void)wait_pairs_polling(round, kRoundPollUs);
    for (uint32_t j = round.first; j < round.end; ++j) {
        cci_pair_figures figures = {};
        pair_report_read(*round.sink[j], figures);
        figures.cpux = round.cpux[j];
        figures.cpuy = round.cpuy[j];
        figures.outcome = pair_outcome(round, j, true);
        figures.wait_status = round.status[j];
        fold(g_shared->figures, figures);
    }
    return any_pair_failed(round);
}

void sleep_until(int64_t at_usec)
{
    while (monotonic_usec() < at_usec) {
        (void)usleep(kRoundPollUs);
    }
}

bool held(const int32_t *end_hold)
{
    return end_hold != nullptr && __atomic_load_n(end_hold, __ATOMIC_ACQUIRE) != 0;
}

} // namespace

namespace cohprobe {

uint32_t rotation_rounds_to_cover(uint32_t first, uint32_t end)
{
    uint32_t rounds = 1;
    for (uint32_t i = first; i < end && i < kPairSlots; ++i) {
        for (uint32_t cpu : {g_cpu_topo_config.cci_pair_x[i], g_cpu_topo_config.cci_pair_y[i]}) {
            const int k = cluster_of(cpu);
            if (k >= 0 && g_cpu_topo_config.core_num[k] > rounds) {
                rounds = g_cpu_topo_config.core_num[k];
            }
        }
    }
    return rounds;
}

void rotation_pair(uint32_t i, uint32_t r, int32_t *cpux, int32_t *cpuy)
{
    *cpux = rotated(g_cpu_topo_config.cci_pair_x[i], r);
    *cpuy = rotated(g_cpu_topo_config.cci_pair_y[i], r);
}

bool plan_rotation(pair_processes &rotator, const pair_processes &pairs)
{
    if (!map_shared()) {
        return false;
    }
    g_first = pairs.first;
    g_end = pairs.end;
    g_start_usec = monotonic_usec();
    rotation_shared &shared = *g_shared;
    shared.figures = {};
    shared.figures.version = COHPROBE_FIGURES_VERSION;
    shared.figures.result = -1;
    shared.figures.rounds_to_cover = rotation_rounds_to_cover(g_first, g_end);
    shared.rotator.state.publish(static_cast<int32_t>(pair_report_state::set_up));
    __atomic_store_n(&shared.figures.state, static_cast<int32_t>(CCI_RUN_RUNNING), __ATOMIC_RELEASE);
    rotator.first = 0;
    rotator.end = 1;
    rotator.cpux[0] = -1;
    rotator.cpuy[0] = -1;
    rotator.sink[0] = &shared.rotator;
    rotator.extra_grace_us = static_cast<int64_t>(shared.figures.rounds_to_cover) * kRoundBoundUs;
    return true;
}

int32_t run_rotation(const pair_processes &rotator, uint32_t, uint32_t runtime)
{
    rotation_shared &shared = *g_shared;
    pair_processes rounds[kRoundParities];
    const int64_t start_usec = monotonic_usec();
    int current = -1;
    int64_t current_since_usec = 0;
    bool failed = false;
    for (uint32_t r = 0;; ++r) {
        const bool covered = r >= shared.figures.rounds_to_cover;
        if (covered && !held(rotator.end_hold) && monotonic_expired(start_usec, runtime)) {
            break;
        }
        if (current >= 0) {
            sleep_until(current_since_usec + kRoundCyclingUs);
        }
        const int next = static_cast<int>(r % kRoundParities);
        plan_round(rounds[next], r, next);
        launch_pairs(rounds[next], 0);
        wait_pairs_cycling(rounds[next]);
        shared.figures.rounds = r + 1;
        if (r == 0) {
            shared.rotator.state.publish(static_cast<int32_t>(pair_report_state::cycling));
        }
        // The round taking over cycles already: the one before it may stop.
        if (current >= 0) {
            failed = finish_round(rounds[current]) || failed;
        }
        current = next;
        current_since_usec = monotonic_usec();
    }
    if (current >= 0) {
        sleep_until(current_since_usec + kRoundCyclingUs);
        failed = finish_round(rounds[current]) || failed;
    }
    shared.rotator.passed.publish(failed ? 0 : 1);
    shared.rotator.state.publish(static_cast<int32_t>(pair_report_state::ended));
    return failed ? -1 : 0;
}

void rotation_figures_end(int32_t state, int32_t result)
{
    if (g_shared == nullptr) {
        return;
    }
    g_shared->figures.result = result;
    g_shared->figures.elapsed_usec = monotonic_usec() - g_start_usec;
    __atomic_store_n(&g_shared->figures.state, state, __ATOMIC_RELEASE);
}

} // namespace cohprobe

extern "C" int32_t get_cci_rotation_figures(cci_rotation_figures *figures)
{
    if (figures == nullptr) {
        COHPROBE_REPORT("get_cci_rotation_figures", "invalid param\n");
        return -1;
    }
    if (g_shared == nullptr) {
        return -1;
    }
    const int32_t state = __atomic_load_n(&g_shared->figures.state, __ATOMIC_ACQUIRE);
    if (state == CCI_RUN_NONE) {
        return -1;
    }
    *figures = g_shared->figures;
    if (state == CCI_RUN_RUNNING) {
        figures->elapsed_usec = monotonic_usec() - g_start_usec;
    }
    return 0;
}

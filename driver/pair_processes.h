// The pair processes of a multi-pair run: one forked per CCI pair and set up to run the pair test,
// waited for with a bound, stopped on request, and judged pair by pair. Only the multi-pair run
// (cohprobe_pressure.cpp) uses it.
#ifndef COHPROBE_DRIVER_PAIR_PROCESSES_H
#define COHPROBE_DRIVER_PAIR_PROCESSES_H

#include "cohprobe.h"
#include "engine/pair_report.h"

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace cohprobe {

constexpr uint32_t kPairSlots = COHPROBE_PAIR_SLOTS;

// Bookkeeping of one run's pair processes, by pair index.
struct pair_processes {
    // What each pair process tests, and where its figures go (null: nowhere the run can read).
    std::array<int32_t, kPairSlots> cpux = {};
    std::array<int32_t, kPairSlots> cpuy = {};
    std::array<pair_report *, kPairSlots> sink = {};
    std::array<pid_t, kPairSlots> pid = {};
    std::array<int, kPairSlots> status = {};
    // Never tested or result unknown (fork or waitpid failed, or killed as hung): a failure.
    std::array<bool, kPairSlots> lost = {};
    std::array<bool, kPairSlots> reaped = {};
    uint32_t first = 0;
    uint32_t end = 0;
    int64_t overdue_at_us = 0;
    // Beyond the grace time: what a process needs after its release to finish on its own.
    int64_t extra_grace_us = 0;
    // Shared with the pair processes: while it reads nonzero they cycle on past their run time.
    // Null: they end at their run time.
    int32_t *end_hold = nullptr;
};

// Makes the pairs about to be launched go on past their run time until release_pairs. False when
// no memory could be shared with them (reported): the run cannot keep them to its sweep then.
bool hold_pairs(pair_processes &run);
// The same with a word of the caller's, in memory shared with the pairs about to be launched.
void hold_pairs_on(pair_processes &run, int32_t *word);

// The pairs first to end of the topology record, each with its figures in the run's slot.
void plan_topology_pairs(pair_processes &run, uint32_t first, uint32_t end);

// What a pair process does once it is set up; its result is its exit status.
using pair_body = int32_t (*)(const pair_processes &run, uint32_t i, uint32_t runtime);
// The pair test of pair i for runtime seconds (and as long as the run holds it).
int32_t run_planned_pair(const pair_processes &run, uint32_t i, uint32_t runtime);

// Forks one pair process for each pair from run.first to run.end, each running body (the pair
// test by default). Stops launching once a stop is requested; a failed fork is reported and leaves
// that pair lost.
void launch_pairs(pair_processes &run, uint32_t runtime, pair_body body = run_planned_pair);

// Waits, for a bounded time, until every launched pair has begun its cycles or has ended, or a
// stop is requested.
void wait_pairs_cycling(const pair_processes &run);

// Lets held pairs end at their run time, or at once when it is over, and gives each the grace
// time from now before it counts as overdue. Without a hold it does nothing.
void release_pairs(pair_processes &run);

// Ends the pair processes of pairs first to end that are still running and reaps them.
void stop_pairs(pair_processes &run, uint32_t first, uint32_t end);

// wait_child_process: polls each pair process in turn until it has ended, stopping one that is
// overdue. Returns false when a stop was requested before every pair was reaped.
bool wait_child_process(pair_processes &run);
// The same, looking every poll_us: a rotating run reaps one round while the next one cycles, and
// the 200 ms of the run's own wait would stretch every round.
bool wait_pairs_polling(pair_processes &run, useconds_t poll_us);

// The run's verdict on pair j (CCI_PAIR_...) once it has been reaped; completed is false after a
// stop.
int32_t pair_outcome(const pair_processes &run, uint32_t j, bool completed);

// Hands each pair's verdict to the run's figures; completed is false after a stop.
void record_pair_figures(const pair_processes &run, bool completed);

// True when any pair of the run was lost or ended with a nonzero status.
bool any_pair_failed(const pair_processes &run);

} // namespace cohprobe

#endif

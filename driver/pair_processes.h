// The pair processes of a multi-pair run: one forked per CCI pair and set up to run the pair test,
// waited for with a bound, stopped on request, and judged pair by pair. Only the multi-pair run
// (cohprobe_pressure.cpp) uses it.
#ifndef COHPROBE_DRIVER_PAIR_PROCESSES_H
#define COHPROBE_DRIVER_PAIR_PROCESSES_H

#include "cohprobe.h"

#include <sys/types.h>

#include <array>
#include <cstdint>

namespace cohprobe {

constexpr uint32_t kPairSlots = COHPROBE_PAIR_SLOTS;

// Bookkeeping of one run's pair processes, by pair index.
struct pair_processes {
    std::array<pid_t, kPairSlots> pid = {};
    std::array<int, kPairSlots> status = {};
    // Never tested or result unknown (fork or waitpid failed, or killed as hung): a failure.
    std::array<bool, kPairSlots> lost = {};
    std::array<bool, kPairSlots> reaped = {};
    uint32_t first = 0;
    uint32_t end = 0;
    int64_t overdue_at_us = 0;
    // Shared with the pair processes: while it reads nonzero they cycle on past their run time.
    // Null: they end at their run time.
    int32_t *end_hold = nullptr;
};

// Makes the pairs about to be launched go on past their run time until release_pairs. False when
// no memory could be shared with them (reported): the run cannot keep them to its sweep then.
bool hold_pairs(pair_processes &run);

// Forks one pair process for each pair from run.first to run.end of the topology record, each
// running the pair test for runtime seconds with its figures in the run's slot of that pair. Stops
// launching once a stop is requested; a failed fork is reported and leaves that pair lost.
void launch_pairs(pair_processes &run, uint32_t runtime);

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

// Hands each pair's verdict to the run's figures; completed is false after a stop.
void record_pair_figures(const pair_processes &run, bool completed);

// True when any pair of the run was lost or ended with a nonzero status.
bool any_pair_failed(const pair_processes &run);

} // namespace cohprobe

#endif

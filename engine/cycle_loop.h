// The cycle loop of the pair test: the main process starts each cycle, waits for its outcome under
// the cycle-wait bound and looks at the run time; the FAILED line of a failed run. Private to the
// engine and its tests.
#ifndef COHPROBE_ENGINE_CYCLE_LOOP_H
#define COHPROBE_ENGINE_CYCLE_LOOP_H

#include "base/local_time.h"

#include <stdint.h>

namespace cohprobe {

// One run of cycles, from the first start to the outcome that ended it.
struct cycle_run {
    int32_t cpux;
    int32_t cpuy;
    // Monotonic: a step of the wall clock must neither cut the run short nor stretch it.
    int64_t start_usec;
    uint64_t cycles;
    bool sub_lost;
    // The sub process was alive but gave no outcome within the bound (sub_lost is set too).
    bool sub_stalled;
    bool reaped_elsewhere;
    bool send_failed;
    // This process did not run for the bound or longer.
    bool main_stalled;
    int32_t fail_step;
};

// Clears the buffer and moves the main process to the next pattern.
void _prepare_next_test_cycle();
// Cycles until one fails, the sub process is lost or stalls, this process stalls, a send is refused
// or runtime seconds are over and end_hold (when given) reads 0.
void run_cycles(cycle_run &run, uint32_t runtime, const int32_t *end_hold);
bool run_failed(const cycle_run &run);
// What ended a failed run (CCI_PAIR_CATEGORY_...); CCI_PAIR_CATEGORY_NONE for one that passed.
int32_t run_category(const cycle_run &run);
void report_failed_run(const cycle_run &run, int64_t elapsed_usec);

// Whole seconds and remaining microseconds of an elapsed time, both truncated toward zero, as the
// FAILED line prints them.
struct elapsed_parts {
    int64_t sec;
    int64_t usec;
};
constexpr elapsed_parts split_elapsed_usec(int64_t elapsed_usec)
{
    return {elapsed_usec / kUsecPerSec, elapsed_usec % kUsecPerSec};
}

} // namespace cohprobe

#endif

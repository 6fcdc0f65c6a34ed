// The pair test as the rest of the library calls it, and its set-up step by step: the engine
// record's buffer and patterns, the pinning, the fork and the main side's handlers. The multi-pair
// run's pair processes, the command line and the exported cci_main all come to run_pair_test.
// Private to the library and its tests.
#ifndef COHPROBE_ENGINE_COHPROBE_PROCESS_H
#define COHPROBE_ENGINE_COHPROBE_PROCESS_H

#include <stdint.h>

namespace cohprobe {

struct pair_report;

// What a multi-pair run shares with one of its pair processes; both null for a pair test of its
// own (the command line's, cci_main, rt_cohprobe's pairs).
struct pair_test_links {
    // Where the test's figures go; null: a record of the call's own (pair_report_open).
    pair_report *report_sink;
    // A word in memory shared with the run: while it reads nonzero, the test goes on past its run
    // time, so that the run can keep its pairs cycling until its sweep has made its last window.
    const int32_t *end_hold;
};

// The pair test of cpux (this process) and cpuy (a sub process) for at least runtime seconds of
// the monotonic clock, and for as long after as links.end_hold says; 0 when every cycle passed,
// -1 otherwise (after its reports).
int32_t run_pair_test(int32_t cpux, int32_t cpuy, uint32_t runtime, const pair_test_links &links);

// Set-up: pinning, _prepare_cohprobe, fork and the main handlers; CCI_PAIR_CATEGORY_NONE (0), or
// what failed: CCI_PAIR_CATEGORY_UNPINNABLE or CCI_PAIR_CATEGORY_SETUP (reported).
int32_t initialize_cci_main(int32_t cpux, int32_t cpuy);
// Semaphore, pattern table and shared buffer; 0 or -1.
int32_t _prepare_cohprobe();

} // namespace cohprobe

#endif

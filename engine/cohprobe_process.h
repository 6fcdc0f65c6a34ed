// The pair test as the rest of the library calls it, and its set-up step by step: the engine
// record's buffer and patterns, the pinning, the fork and the main side's handlers. The multi-pair
// run's pair processes, the command line and the exported cci_main all come to run_pair_test.
// Private to the library and its tests.
#ifndef COHPROBE_ENGINE_COHPROBE_PROCESS_H
#define COHPROBE_ENGINE_COHPROBE_PROCESS_H

#include <stdint.h>

namespace cohprobe {

struct pair_report;

// The pair test of cpux (this process) and cpuy (a sub process) for at least runtime seconds of
// the monotonic clock; 0 when every cycle passed, -1 otherwise (after its reports). Its figures go
// to report_sink, or, when that is null, to a record of the call's own (pair_report_open).
int32_t run_pair_test(int32_t cpux, int32_t cpuy, uint32_t runtime, pair_report *report_sink);

// Set-up: pinning, _prepare_cohprobe, fork and the main handlers; CCI_PAIR_CATEGORY_NONE (0), or
// what failed: CCI_PAIR_CATEGORY_UNPINNABLE or CCI_PAIR_CATEGORY_SETUP (reported).
int32_t initialize_cci_main(int32_t cpux, int32_t cpuy);
// Semaphore, pattern table and shared buffer; 0 or -1.
int32_t _prepare_cohprobe();

} // namespace cohprobe

#endif

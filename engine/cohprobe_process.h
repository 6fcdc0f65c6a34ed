// The set-up of a pair test, step by step: the engine record's buffer and patterns, the pinning,
// the fork and the main side's handlers. The exported cci_main runs them through run_pair_test
// (pair_test.h). Private to the library and its tests.
#ifndef COHPROBE_ENGINE_COHPROBE_PROCESS_H
#define COHPROBE_ENGINE_COHPROBE_PROCESS_H

#include <stdint.h>

namespace cohprobe {

// Set-up: pinning, _prepare_cohprobe, fork and the main handlers; 0 or -1.
int32_t initialize_cci_main(int32_t cpux, int32_t cpuy);
// Semaphore, pattern table and shared buffer; 0 or -1.
int32_t _prepare_cohprobe();

} // namespace cohprobe

#endif

// The library's own fault, for a self-check of the checker: one byte of the shared buffer changed
// by the side that wrote it, at the armed step of the armed cycle of the armed pair, so that the
// side that checks that step must find it. Armed only by cci_arm_self_check, in the process that
// called it and the processes it forks afterwards; a library built with
// COHPROBE_SELF_CHECK_INJECTION off checks the call's arguments and arms nothing. Private to the
// engine and its tests.
#ifndef COHPROBE_ENGINE_SELF_CHECK_H
#define COHPROBE_ENGINE_SELF_CHECK_H

#include <stdint.h>

namespace cohprobe {

// Whether this build can make the fault at all.
bool self_check_injection_built();
// At the set-up of a pair test, before the fork: whether this test is the armed pair, and its
// cycle count from the start.
void self_check_begin_pair(int32_t cpux, int32_t cpuy);
// Called by the side that has just filled the buffer for the check of step (2, 3 or 4), before it
// hands the buffer over. Async-signal-safe.
void self_check_before_handover(int32_t step);

} // namespace cohprobe

#endif

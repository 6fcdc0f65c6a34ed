// The pair test as the rest of the library calls it: the multi-pair run's pair processes and the
// exported cci_main both come here.
#ifndef COHPROBE_ENGINE_PAIR_TEST_H
#define COHPROBE_ENGINE_PAIR_TEST_H

#include <stdint.h>

namespace cohprobe {

// The pair test of cpux (this process) and cpuy (a sub process) for at least runtime seconds of
// the monotonic clock; 0 when every cycle passed, -1 otherwise (after its reports).
int32_t run_pair_test(int32_t cpux, int32_t cpuy, uint32_t runtime);

} // namespace cohprobe

#endif

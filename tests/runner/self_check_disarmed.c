/* Preloaded into the runner, this call takes the place of the library's as a library built with
 * COHPROBE_SELF_CHECK_INJECTION off has it: the arguments checked as ever, no fault armed. A
 * self-check against it must fail. */
#include <stdint.h>

int32_t cci_arm_self_check(int32_t cpux, int32_t cpuy, uint64_t cycle, int32_t step, uint32_t offset);

int32_t cci_arm_self_check(int32_t cpux, int32_t cpuy, uint64_t cycle, int32_t step, uint32_t offset)
{
    (void)cpux;
    (void)cpuy;
    if (cycle != 0 && (step < 2 || step > 4 || offset >= 1024)) {
        return -1;
    }
    return 0;
}

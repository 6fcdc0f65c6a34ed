// CLOCK_MONOTONIC in ns: the clock the rig's journal stamps its entries with, so a test's own
// readings can be set against the journal's.
#ifndef COHPROBE_TESTS_COMMON_MONOTONIC_CLOCK_H
#define COHPROBE_TESTS_COMMON_MONOTONIC_CLOCK_H

#include <time.h>

#include <cstdint>

namespace cohprobe_test {

inline int64_t monotonic_ns()
{
    struct timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace cohprobe_test

#endif

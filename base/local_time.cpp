// Elapsed time. The exported operations measure wall-clock time between gettimeofday stamps, as
// hosts that take their own stamps expect; a change of the system time moves them. The library's
// own limits use the monotonic clock instead (base/local_time.h).
#include "base/local_time.h"

#include "cohprobe.h"
#include "cohprobe_log.h"

#include <time.h>

namespace {

constexpr char log_unit[] = "local_time";
using cohprobe::kUsecPerSec;
constexpr int64_t kNsecPerUsec = 1000;

int64_t usec_since(const struct timeval *start)
{
    struct timeval now = {};
    (void)gettimeofday(&now, nullptr);
    return (static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(start->tv_sec)) * kUsecPerSec +
           (static_cast<int64_t>(now.tv_usec) - static_cast<int64_t>(start->tv_usec));
}

// 4294967295 s times 10^6 fits easily in 64 bits.
int64_t limit_usec(uint32_t seconds)
{
    return static_cast<int64_t>(static_cast<uint64_t>(seconds) * kUsecPerSec);
}

} // namespace

namespace cohprobe {

// CLOCK_MONOTONIC cannot fail for a valid pointer on Linux; the result is ignored as
// gettimeofday's is.
int64_t monotonic_usec()
{
    struct timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kUsecPerSec + now.tv_nsec / kNsecPerUsec;
}

bool monotonic_expired(int64_t start_usec, uint32_t seconds)
{
    return monotonic_usec() - start_usec >= limit_usec(seconds);
}

} // namespace cohprobe

extern "C" int64_t get_passed_usec(const struct timeval *start)
{
    if (start == nullptr) {
        COHPROBE_REPORT("get_passed_usec", "invalid param\n");
        return -1;
    }
    return usec_since(start);
}

extern "C" bool is_time_expired(const struct timeval *start, uint32_t seconds)
{
    if (start == nullptr) {
        COHPROBE_REPORT("is_time_expired", "invalid param\n");
        return false;
    }
    return usec_since(start) >= limit_usec(seconds);
}

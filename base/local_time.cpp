// Elapsed wall-clock time for the timed loops. The wall clock, not a monotonic one, is what the
// test's run time is measured on, so a change of the system time moves these limits.
#include "cohprobe.h"
#include "cohprobe_log.h"

namespace {

constexpr char log_unit[] = "local_time";
constexpr int64_t kUsecPerSec = 1000000;

int64_t usec_since(const struct timeval *start)
{
    struct timeval now = {};
    (void)gettimeofday(&now, nullptr);
    return (static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(start->tv_sec)) * kUsecPerSec +
           (static_cast<int64_t>(now.tv_usec) - static_cast<int64_t>(start->tv_usec));
}

} // namespace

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
    // 4294967295 s times 10^6 fits easily in 64 bits.
    int64_t limit = static_cast<int64_t>(static_cast<uint64_t>(seconds) * kUsecPerSec);
    return usec_since(start) >= limit;
}

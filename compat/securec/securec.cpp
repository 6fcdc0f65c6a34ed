#include "securec.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// A single call never needs more; anything larger is a caller's size confusion, not a text.
constexpr size_t kMaxDestination = SIZE_MAX >> 1;
constexpr int kError = -1;
constexpr int kMemsetInvalid = 22;  // the errno value for an invalid argument
constexpr int kMemsetOverflow = 34; // the errno value for a result out of range
} // namespace

extern "C" int snprintf_s(char *dest, size_t dest_max, size_t count, const char *format, ...)
{
    if (dest == nullptr || dest_max == 0 || dest_max > kMaxDestination) {
        return kError;
    }
    if (format == nullptr) {
        dest[0] = '\0';
        return kError;
    }
    size_t limit = count < dest_max - 1 ? count : dest_max - 1;
    va_list args;
    va_start(args, format);
    int needed = vsnprintf(dest, limit + 1, format, args);
    va_end(args);
    if (needed < 0) {
        dest[0] = '\0';
        return kError;
    }
    if (static_cast<size_t>(needed) > limit) {
        // vsnprintf kept the first limit characters terminated; the caller is told it did not fit.
        return kError;
    }
    return needed;
}

extern "C" int sscanf_s(const char *buffer, const char *format, ...)
{
    if (buffer == nullptr || format == nullptr) {
        return kError;
    }
    va_list args;
    va_start(args, format);
    int converted = vsscanf(buffer, format, args);
    va_end(args);
    return converted;
}

extern "C" int memset_s(void *dest, size_t dest_max, int c, size_t count)
{
    if (dest == nullptr || dest_max > kMaxDestination) {
        return kMemsetInvalid;
    }
    if (count > dest_max) {
        memset(dest, c, dest_max);
        return kMemsetOverflow;
    }
    memset(dest, c, count);
    return 0;
}

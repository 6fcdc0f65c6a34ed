// The platform-log entry point of the fuzz builds. Each record is formatted in full, which checks
// that a report's arguments agree with its format, and then dropped: fuzzing sends millions of
// reports and none of them belongs in a system log.
#include "hilog_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kMaxRecord = 8192;

// "%{public}s" becomes "%s", as the platform log reads it.
void strip_privacy_flags(const char *fmt, char *out, size_t out_size)
{
    size_t used = 0;
    for (const char *p = fmt; *p != '\0' && used + 1 < out_size; ++p) {
        out[used++] = *p;
        if (*p == '%' && p[1] == '%') {
            if (used + 1 < out_size) {
                out[used++] = *++p;
            }
        } else if (*p == '%' && p[1] == '{') {
            const char *close = strchr(p + 2, '}');
            if (close != nullptr) {
                p = close;
            }
        }
    }
    out[used] = '\0';
}

} // namespace

extern "C" int HiLogPrintDictNew(int, int, unsigned int, const char *tag, unsigned int, unsigned int, const char *fmt,
                                 ...)
{
    if (tag == nullptr || fmt == nullptr) {
        return -1;
    }
    char format[kMaxRecord];
    strip_privacy_flags(fmt, format, sizeof(format));
    char message[kMaxRecord];
    va_list args;
    va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = vsnprintf(message, sizeof(message), format, args);
#pragma GCC diagnostic pop
    va_end(args);
    return length;
}

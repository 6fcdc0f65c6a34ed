// The platform-log entry point of the fuzz builds. Each record is formatted in full, which checks
// that a report's arguments agree with its format, and then dropped: fuzzing sends millions of
// reports and none of them belongs in a system log.
#include "hilog_print.h"
#include "hilog_record.h"

#include <cstdarg>
#include <cstdio>

extern "C" int HiLogPrintDictNew(int, int, unsigned int, const char *tag, unsigned int, unsigned int, const char *fmt,
                                 ...)
{
    if (tag == nullptr || fmt == nullptr) {
        return -1;
    }
    char format[cohprobe::hilog::kMaxRecordBytes];
    cohprobe::hilog::strip_privacy_flags(fmt, format, sizeof(format));
    char message[cohprobe::hilog::kMaxRecordBytes];
    va_list args;
    va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = vsnprintf(message, sizeof(message), format, args);
#pragma GCC diagnostic pop
    va_end(args);
    return length;
}

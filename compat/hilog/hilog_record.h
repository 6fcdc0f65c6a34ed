// Pieces of the log stand-in's record format, kept apart so that they can be tested alone.
#ifndef COHPROBE_HILOG_RECORD_H
#define COHPROBE_HILOG_RECORD_H

#include <cstddef>
#include <cstdint>

namespace cohprobe::hilog {

constexpr size_t kMaxRecordBytes = 8192;
constexpr char kLogSocketPath[] = "/dev/log";
constexpr char kStructuredDataId[] = "hilog@32473";

struct record_fields {
    int type;
    int level;
    unsigned int domain;
    const char *tag;
    unsigned int module;
    unsigned int fmt_offset;
    const char *format;
    int pid;
    int64_t epoch_seconds;
    long microseconds;
};

struct civil_time {
    int year, month, day, hour, minute, second;
};

// Copies fmt into out without the privacy flags ("%{public}s" becomes "%s"); returns the length.
size_t strip_privacy_flags(const char *fmt, char *out, size_t out_size);
// Escapes '"', '\' and ']' for a structured-data value; stops where out is full.
size_t escape_sd_value(const char *value, char *out, size_t out_size);
// UTC calendar time of a count of seconds since 1970.
civil_time civil_from_epoch(int64_t seconds);
// The whole datagram; returns its length or -1.
int format_record(char *out, size_t out_size, const record_fields &fields, const char *message);

} // namespace cohprobe::hilog

#endif

// The record format of the log stand-in: privacy flags, structured-data escapes, the time stamp
// and the datagram itself. Nothing here locks or allocates.
#include "hilog_record.h"

#include <cstdio>
#include <cstring>

namespace cohprobe::hilog {

// Removes only the braced part, so the conversions keep their order and still match the caller's
// arguments. One byte of out is kept for the terminator, and a longer format is cut.
size_t strip_privacy_flags(const char *fmt, char *out, size_t out_size)
{
    if (out_size == 0) {
        return 0;
    }
    size_t used = 0;
    for (const char *p = fmt; *p != '\0' && used + 1 < out_size; ++p) {
        out[used++] = *p;
        if (*p == '%' && p[1] == '%') {
            // A literal percent sign: copy it whole so that its second half starts nothing.
            if (used + 1 < out_size) {
                out[used++] = *++p;
            }
            continue;
        }
        if (*p == '%' && p[1] == '{') {
            const char *close = strchr(p + 2, '}');
            // Without a closing brace nothing is skipped, and the brace is copied as ordinary
            // text.
            if (close != nullptr) {
                // The loop's own step then passes the closing brace, so the next character copied
                // is the conversion letter.
                p = close;
            }
        }
    }
    out[used] = '\0';
    return used;
}

size_t escape_sd_value(const char *value, char *out, size_t out_size)
{
    if (out_size == 0) {
        return 0;
    }
    size_t used = 0;
    for (const char *p = value; *p != '\0'; ++p) {
        bool special = *p == '"' || *p == '\\' || *p == ']';
        size_t need = special ? 2 : 1;
        // Counts the terminator too, so an escape pair is never split: with out_size 4, the value
        // ab" stops at ab, since 2 + 2 + 1 exceeds 4.
        if (used + need + 1 > out_size) {
            break;
        }
        if (special) {
            out[used++] = '\\';
        }
        out[used++] = *p;
    }
    out[used] = '\0';
    return used;
}

civil_time civil_from_epoch(int64_t seconds)
{
    // Days-to-date conversion on the proleptic Gregorian calendar, in 400-year eras.
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t second_of_day = seconds - days * 86400;
    // Day 0 becomes 1 March of year 0, which puts a leap day at the end of its year.
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t day_of_era = days - era * 146097;
    // The corrections take out leap days before dividing: day 1460, a 29 February, gives 1459 /
    // 365 = 3 and not 4.
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0: day 31 gives 157 / 153 = 1, April, and the day below becomes
    // 31 - 31 + 1 = 1.
    int64_t month_index = (5 * day_of_year + 2) / 153;
    civil_time result{};
    result.day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
    result.month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    result.year = static_cast<int>(year_of_era + era * 400 + (result.month <= 2 ? 1 : 0));
    result.hour = static_cast<int>(second_of_day / 3600);
    result.minute = static_cast<int>(second_of_day / 60 % 60);
    result.second = static_cast<int>(second_of_day % 60);
    return result;
}

int format_record(char *out, size_t out_size, const record_fields &fields, const char *message)
{
    char escaped_tag[128];
    char escaped_format[kMaxRecordBytes / 2];
    escape_sd_value(fields.tag != nullptr ? fields.tag : "", escaped_tag, sizeof(escaped_tag));
    escape_sd_value(fields.format != nullptr ? fields.format : "", escaped_format, sizeof(escaped_format));
    civil_time when = civil_from_epoch(fields.epoch_seconds);
    // The priority is the same for every record; the caller's level travels only in the structured
    // data. The message stands outside the brackets and needs no escaping.
    int written = snprintf(out, out_size,
                           "<11>1 %04d-%02d-%02dT%02d:%02d:%02d.%06ldZ - L2Cache %d - "
                           "[%s type=\"%d\" level=\"%d\" domain=\"0x%X\" tag=\"%s\" module=\"0x%08X\" "
                           "offset=\"%u\" format=\"%s\"] %s",
                           when.year, when.month, when.day, when.hour, when.minute, when.second, fields.microseconds,
                           fields.pid, kStructuredDataId, fields.type, fields.level, fields.domain, escaped_tag,
                           fields.module, fields.fmt_offset, escaped_format, message);
    if (written < 0) {
        return -1;
    }
    // A record larger than the buffer is sent cut at the buffer's end rather than dropped.
    return static_cast<size_t>(written) < out_size ? written : static_cast<int>(out_size - 1);
}

} // namespace cohprobe::hilog

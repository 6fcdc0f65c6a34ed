// The stand-ins for the platform's bounds-checking and log libraries.
#include "hilog_record.h"
#include "securec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(SnprintfS, results_and_termination)
{
    // dest_max counts the terminator and count does not, so at most min(count, dest_max - 1)
    // characters are kept. With {8, 3, "1804"} that is min(3, 7) = 3, leaving "180" and a result
    // of -1 because the text was cut.
    struct Case {
        size_t dest_max;
        size_t count;
        const char *text;
        int result;
        const char *kept;
    } cases[] = {
        {8, 7, "1804800", 7, "1804800"},   // exactly fits
        {8, 7, "18048000", -1, "1804800"}, // one too many: cut and terminated, but an error
        {8, 3, "1804", -1, "180"},         // count is the tighter bound
        {2, 1, "1", 1, "1"},               // the idle flag's buffer
        {2, 1, "10", -1, "1"},
        {2, 1, "-1", -1, "-"},
        {16, 100, "", 0, ""},
    };
    for (const Case &c : cases) {
        // The 'z' fill exposes a missing terminator: the comparison would run on into the z's and
        // fail.
        char dest[32];
        memset(dest, 'z', sizeof(dest));
        EXPECT_EQ(snprintf_s(dest, c.dest_max, c.count, "%s", c.text), c.result) << c.text;
        EXPECT_STREQ(dest, c.kept) << c.text;
    }
    char dest[4];
    EXPECT_EQ(snprintf_s(nullptr, 4, 3, "%d", 1), -1);
    EXPECT_EQ(snprintf_s(dest, 0, 3, "%d", 1), -1);
}

TEST(SscanfS, counts_converted_fields)
{
    // -7 appears in none of the inputs, so the checks for 0 and 3 can pass only if the call really
    // stored them.
    int first = -7;
    int last = -7;
    EXPECT_EQ(sscanf_s("0-3\n", "%d-%d", &first, &last), 2);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 3);
    EXPECT_EQ(sscanf_s("7\n", "%d-%d", &first, &last), 1);
    EXPECT_EQ(sscanf_s("abc", "%d", &first), 0);
    // Input that ends before any conversion gives -1, unlike the 0 above for text that is present
    // but does not match.
    EXPECT_EQ(sscanf_s("", "%d", &first), -1);
    EXPECT_EQ(sscanf_s(nullptr, "%d", &first), -1);
}

TEST(MemsetS, fills_within_bounds_only)
{
    // The array is larger than the bound of 4 passed below, so buffer[4] acts as a guard byte that
    // must keep its 0xAA, even when 5 bytes are requested.
    unsigned char buffer[8];
    memset(buffer, 0xAA, sizeof(buffer));
    EXPECT_EQ(memset_s(buffer, 4, 0x5A, 4), 0);
    EXPECT_EQ(buffer[3], 0x5A);
    EXPECT_EQ(buffer[4], 0xAA);
    EXPECT_NE(memset_s(buffer, 4, 0, 5), 0);
    EXPECT_EQ(buffer[4], 0xAA);
    EXPECT_NE(memset_s(nullptr, 4, 0, 4), 0);
}

TEST(LogStandIn, privacy_flags_are_stripped_for_rendering_only)
{
    char out[64];
    // "%%" is an escaped percent sign, so the braces after it are plain text and must survive.
    cohprobe::hilog::strip_privacy_flags("[%{public}s:%{private}d] %s %%{x}", out, sizeof(out));
    EXPECT_STREQ(out, "[%s:%d] %s %%{x}");
    char tiny[4];
    // The result is the length written, 4 - 1 = 3, not the 6 the full text would need.
    EXPECT_EQ(cohprobe::hilog::strip_privacy_flags("abcdef", tiny, sizeof(tiny)), 3u);
    EXPECT_STREQ(tiny, "abc");
}

TEST(LogStandIn, structured_data_values_are_escaped)
{
    char out[64];
    cohprobe::hilog::escape_sd_value("a\"b\\c]d", out, sizeof(out));
    EXPECT_STREQ(out, "a\\\"b\\\\c\\]d");
}

TEST(LogStandIn, utc_calendar_dates)
{
    struct Case {
        int64_t seconds;
        // 2000 is a leap year because it divides by 400. -1 needs rounding down: day -1 plus 86399
        // seconds is 23:59:59 on the day before the epoch.
        cohprobe::hilog::civil_time expected;
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {951782400, {2000, 2, 29, 0, 0, 0}},
        {1798027199, {2026, 12, 23, 11, 59, 59}},
        {-1, {1969, 12, 31, 23, 59, 59}},
    };
    for (const Case &c : cases) {
        auto got = cohprobe::hilog::civil_from_epoch(c.seconds);
        EXPECT_EQ(got.year, c.expected.year) << c.seconds;
        EXPECT_EQ(got.month, c.expected.month) << c.seconds;
        EXPECT_EQ(got.day, c.expected.day) << c.seconds;
        EXPECT_EQ(got.hour, c.expected.hour) << c.seconds;
        EXPECT_EQ(got.minute, c.expected.minute) << c.seconds;
        EXPECT_EQ(got.second, c.expected.second) << c.seconds;
    }
}

TEST(LogStandIn, record_is_one_syslog_line_with_every_field)
{
    // The leading <11> is syslog's facility * 8 + severity, here 1 * 8 + 3. The final 5 is
    // microseconds, zero-padded to .000005.
    cohprobe::hilog::record_fields fields{3, 6, 0xD004890, "L2Cache", 0x1234ABCD, 42, "fmt \"%s\"\n", 77, 0, 5};
    char out[512];
    int length = cohprobe::hilog::format_record(out, sizeof(out), fields, "hello");
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(length)),
              "<11>1 1970-01-01T00:00:00.000005Z - L2Cache 77 - [hilog@32473 type=\"3\" level=\"6\" "
              "domain=\"0xD004890\" tag=\"L2Cache\" module=\"0x1234ABCD\" offset=\"42\" "
              "format=\"fmt \\\"%s\\\"\n\"] hello");
    char small[40];
    // A cut record also reports what was stored, 40 - 1 = 39, where snprintf would report the full
    // length.
    EXPECT_EQ(cohprobe::hilog::format_record(small, sizeof(small), fields, "hello"), 39);
}

} // namespace

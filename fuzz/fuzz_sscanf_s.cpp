// The bounds-checking scanner with the formats the library parses kernel text with. The input
// is terminated and scanned by sscanf_s and, for comparison, by sscanf: the counts and every
// converted value must agree, and fields that were not converted must stay as they were.
#include "fuzz_check.h"

#include "securec.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t format_choice = data[0] % 4;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *buffer = text.c_str(); // stops at an embedded NUL, as the library's buffers do

    constexpr int kUntouched = -77777;
    int got[2] = {kUntouched, kUntouched};
    int want[2] = {kUntouched, kUntouched};
    unsigned got_u[20];
    unsigned want_u[20];
    for (int i = 0; i < 20; ++i) {
        got_u[i] = want_u[i] = 0xA5A5A5A5u;
    }
    int result = 0;
    int expected = 0;
    switch (format_choice) {
    case 0:
        result = sscanf_s(buffer, "%d", &got[0]);
        expected = sscanf(buffer, "%d", &want[0]);
        break;
    case 1:
        result = sscanf_s(buffer, "%d-%d", &got[0], &got[1]);
        expected = sscanf(buffer, "%d-%d", &want[0], &want[1]);
        break;
    case 2:
        result = sscanf_s(buffer, "%u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u", &got_u[0], &got_u[1],
                          &got_u[2], &got_u[3], &got_u[4], &got_u[5], &got_u[6], &got_u[7], &got_u[8], &got_u[9],
                          &got_u[10], &got_u[11], &got_u[12], &got_u[13], &got_u[14], &got_u[15], &got_u[16],
                          &got_u[17], &got_u[18], &got_u[19]);
        expected = sscanf(buffer, "%u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u", &want_u[0], &want_u[1],
                          &want_u[2], &want_u[3], &want_u[4], &want_u[5], &want_u[6], &want_u[7], &want_u[8],
                          &want_u[9], &want_u[10], &want_u[11], &want_u[12], &want_u[13], &want_u[14], &want_u[15],
                          &want_u[16], &want_u[17], &want_u[18], &want_u[19]);
        break;
    default:
        result = sscanf_s(buffer, "%u", reinterpret_cast<unsigned *>(&got[0]));
        expected = sscanf(buffer, "%u", reinterpret_cast<unsigned *>(&want[0]));
        break;
    }
    FUZZ_CHECK(result == expected);
    FUZZ_CHECK(result >= -1 && result <= 20);
    FUZZ_CHECK(got[0] == want[0] && got[1] == want[1]);
    for (int i = 0; i < 20; ++i) {
        FUZZ_CHECK(got_u[i] == want_u[i]);
    }
    if (buffer[0] == '\0') {
        FUZZ_CHECK(result == -1); // no input at all
    }
    return 0;
}

// The current frequency of a CPU (cpufreq scaling_cur_freq, first input byte even) or of a devfreq
// device (cur_freq, odd): at most 31 bytes, read as an unsigned 32-bit number whose bit pattern is
// stored.
#include "fuzz_check.h"
#include "fuzz_nodes.h"

#include "cohprobe.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// The rule, reached by another road than the library's: the white space that isspace names, then,
// only when a digit follows, strtoull's value of the digits, which reports ERANGE past 2^64 - 1,
// capped at 2^32 - 1.
uint32_t expected_freq(const char *text)
{
    while (isspace(static_cast<unsigned char>(*text)) != 0) {
        ++text;
    }
    if (isdigit(static_cast<unsigned char>(*text)) == 0) {
        return 0;
    }
    errno = 0;
    unsigned long long value = strtoull(text, nullptr, 10);
    if (errno == ERANGE || value > UINT32_MAX) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    bool devfreq = fuzz_nodes::serve_for_backend(data, size, "/cpufreq/scaling_cur_freq", "/cur_freq");

    constexpr int32_t kUntouched = -77777;
    int32_t freq = kUntouched;
    int32_t result = devfreq ? kel_get_current_cpufreq(7, &freq) : get_current_cpufreq(7, &freq);

    char text[32];
    node_text(data, size, 31, text);
    if (size > 0) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(static_cast<uint32_t>(freq) == expected_freq(text));
    } else {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(freq == kUntouched);
    }
    return 0;
}

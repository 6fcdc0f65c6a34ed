// A cluster's list of available frequencies, through the cpufreq backend (first input byte even)
// or the devfreq backend (odd): at most 1023 bytes, every blank-separated entry a plain decimal
// from 1 to 4294967295, the first 20 kept.
#include "fuzz_check.h"
#include "fuzz_nodes.h"

#include "dvfs/cpu_dvfs.h"
#include "dvfs/freq_backend.h"
#include "dvfs/kel_cpu_dvfs.h"

#include <cstdint>

namespace {

bool is_blank(uint8_t byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    bool devfreq =
        fuzz_nodes::serve_for_backend(data, size, "/cpufreq/scaling_available_frequencies", "/available_frequencies");

    constexpr uint32_t kUntouched = 0xA5A5A5A5u;
    uint32_t row[COHPROBE_FREQ_SLOTS];
    for (uint32_t &entry : row) {
        entry = kUntouched;
    }
    int32_t result = devfreq ? cohprobe::kel_get_available_freq(4, row) : cohprobe::get_available_freq(4, row);

    // The same list read byte by byte: NUL bytes are entry bytes like any other non-blank.
    size_t length = size < 1023 ? size : 1023;
    uint64_t expected[COHPROBE_FREQ_SLOTS] = {};
    size_t entries = 0;
    bool valid = true;
    for (size_t at = 0; at < length && valid;) {
        if (is_blank(data[at])) {
            ++at;
            continue;
        }
        uint64_t value = 0;
        for (; at < length && !is_blank(data[at]); ++at) {
            bool digit = data[at] >= '0' && data[at] <= '9';
            value = digit && value <= UINT32_MAX ? value * 10 + (data[at] - '0') : UINT64_MAX;
        }
        valid = value >= 1 && value <= UINT32_MAX;
        if (entries < COHPROBE_FREQ_SLOTS) {
            expected[entries] = value;
        }
        ++entries;
    }
    if (!valid) {
        FUZZ_CHECK(result == cohprobe::kInvalidListCount);
    } else if (entries == 0) {
        FUZZ_CHECK(result == -1);
    } else {
        size_t kept = entries < COHPROBE_FREQ_SLOTS ? entries : COHPROBE_FREQ_SLOTS;
        FUZZ_CHECK(result == static_cast<int32_t>(kept));
        for (size_t i = 0; i < COHPROBE_FREQ_SLOTS; ++i) {
            FUZZ_CHECK(row[i] == (i < kept ? expected[i] : kUntouched));
        }
    }
    if (result < 1) {
        for (uint32_t entry : row) {
            FUZZ_CHECK(entry == kUntouched);
        }
    }
    return 0;
}

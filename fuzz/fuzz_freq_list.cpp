// A cluster's list of available frequencies, through the cpufreq backend (first input byte even)
// or the devfreq backend (odd): at most 1023 bytes, up to 20 numbers parsed with "%u ...".
#include "fuzz_check.h"
#include "fuzz_nodes.h"

#include "dvfs/cpu_dvfs.h"

#include <cstdint>
#include <cstdio>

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

    char text[1024];
    node_text(data, size, 1023, text);
    unsigned expected[COHPROBE_FREQ_SLOTS] = {};
    int converted =
        sscanf(text, "%u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u", &expected[0], &expected[1],
               &expected[2], &expected[3], &expected[4], &expected[5], &expected[6], &expected[7], &expected[8],
               &expected[9], &expected[10], &expected[11], &expected[12], &expected[13], &expected[14], &expected[15],
               &expected[16], &expected[17], &expected[18], &expected[19]);
    if (converted >= 1) {
        FUZZ_CHECK(result == converted);
        for (int i = 0; i < COHPROBE_FREQ_SLOTS; ++i) {
            FUZZ_CHECK(row[i] == (i < converted ? expected[i] : kUntouched));
        }
    } else {
        FUZZ_CHECK(result == -1);
    }
    return 0;
}

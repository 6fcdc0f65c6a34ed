// The current frequency of a CPU (cpufreq scaling_cur_freq, first input byte even) or of a devfreq
// device (cur_freq, odd): at most 31 bytes, converted with atoi.
#include "fuzz_check.h"
#include "fuzz_nodes.h"

#include "cohprobe.h"

#include <cstdint>
#include <cstdlib>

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
        FUZZ_CHECK(freq == atoi(text));
    } else {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(freq == kUntouched);
    }
    return 0;
}

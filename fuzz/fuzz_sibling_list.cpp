// The sibling list of a CPU: core_siblings_list read into a 128-byte buffer, parsed with "%d-%d",
// else "%d"; only the first range counts.
#include "fuzz_check.h"
#include "fuzz_nodes.h"

#include "cohprobe.h"

#include <cstdint>
#include <cstdio>

// Serves the input as the sibling list of whichever CPU is asked for, calls get_core_info and
// compares its answer with sscanf run on the same truncated text. On failure both out-parameters
// must keep their marker value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_nodes::reset();
    fuzz_nodes::serve("/topology/core_siblings_list", data, size);

    constexpr int32_t kUntouched = -77777;
    int32_t core_start = kUntouched;
    int32_t core_num = kUntouched;
    int32_t result = get_core_info(2, &core_start, &core_num);

    char text[128];
    node_text(data, size, 127, text);
    int first = 0;
    int last = 0;
    int range_fields = size > 0 ? sscanf(text, "%d-%d", &first, &last) : -1;
    int single_fields = size > 0 ? sscanf(text, "%d", &first) : -1;
    if (range_fields == 2) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(core_start == first);
        // Widened before subtracting, since the difference of two ints may overflow: "0-3" gives 4
        // and "4-2" gives -1. A count outside the int32_t range is not compared.
        int64_t count = static_cast<int64_t>(last) - first + 1;
        if (count >= INT32_MIN && count <= INT32_MAX) {
            FUZZ_CHECK(core_num == static_cast<int32_t>(count));
        }
    } else if (single_fields == 1) {
        // "5,7" ends up here: no dash follows the 5, so the core starts at 5 and counts as one.
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(core_start == first);
        FUZZ_CHECK(core_num == 1);
    } else {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(core_start == kUntouched);
        FUZZ_CHECK(core_num == kUntouched);
    }
    return 0;
}

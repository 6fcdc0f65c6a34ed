// The package id of a CPU: physical_package_id read into a 128-byte buffer, parsed with "%d".
#include "fuzz_check.h"
#include "fuzz_nodes.h"

#include "cohprobe.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_nodes::reset();
    fuzz_nodes::serve("/topology/physical_package_id", data, size);

    constexpr int32_t kUntouched = -77777;
    int32_t cluster_id = kUntouched;
    int32_t result = get_cluster_id(1, &cluster_id);

    // What the library is meant to see: at most 127 bytes, terminated.
    char text[128];
    node_text(data, size, 127, text);
    int expected = 0;
    bool parses = size > 0 && sscanf(text, "%d", &expected) == 1;
    if (parses) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(cluster_id == expected);
    } else {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(cluster_id == kUntouched);
    }
    return 0;
}

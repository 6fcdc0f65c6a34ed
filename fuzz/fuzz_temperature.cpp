// A cluster's temperature: the thermal zone found by its type name, then its temp node, at most 63
// bytes converted with atoi. The first input byte picks the cluster; the rest, up to the first
// 0xff byte, is the type text of zone 0, and what follows is the temperature text. Zone 1 always
// has the cluster's type, so the zone scan ends; once a cluster's zone is found it is cached for
// the rest of the process, which leaves the temperature text as the input that matters.
#include "fuzz_check.h"
#include "fuzz_nodes.h"

#include "cohprobe.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static const uint32_t clusters[] = {LITTLE_CLUSTER, MID_CLUSTER, BIG_CLUSTER};
    uint32_t cluster = clusters[data[0] % 3];
    data += 1;
    size -= 1;
    const auto *separator = static_cast<const uint8_t *>(memchr(data, 0xff, size));
    size_t type_size = separator != nullptr ? static_cast<size_t>(separator - data) : 0;
    const uint8_t *temp = separator != nullptr ? separator + 1 : data;
    size_t temp_size = separator != nullptr ? size - type_size - 1 : size;

    uint32_t ordinal = 0;
    char type_name[64] = {};
    if (get_cluster_type_name(cluster, &ordinal, type_name, sizeof(type_name)) != 0 ||
        ordinal >= COHPROBE_CLUSTER_SLOTS) {
        return 0;
    }
    fuzz_nodes::reset();
    fuzz_nodes::serve("/thermal_zone0/type", data, type_size);
    fuzz_nodes::serve_text("/thermal_zone1/type", type_name);
    fuzz_nodes::serve("/temp", temp, temp_size);

    constexpr int32_t kUntouched = -77777;
    int32_t reading = kUntouched;
    int32_t result = get_temp_by_cluster(cluster, &reading);

    // An empty type node of zone 0 ends the scan without a zone, unless the zone is known already;
    // any other type text either matches (zone 0) or leads on to zone 1, which matches.
    static bool zone_known[COHPROBE_CLUSTER_SLOTS];
    bool zone_found = zone_known[ordinal] || type_size > 0;
    char text[64];
    node_text(temp, temp_size, 63, text);
    if (zone_found && temp_size > 0) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(reading == atoi(text));
    } else {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(reading == kUntouched);
    }
    if (zone_found) {
        zone_known[ordinal] = true;
    }
    return 0;
}

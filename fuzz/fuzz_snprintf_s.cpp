// The length-limited formatter. The input picks the destination size (the buffer is allocated to
// exactly that size, so a write past it is caught), the character limit, one of the formats the
// library uses and the arguments. The result is held against snprintf into a large buffer:
// the whole text when it fits both limits, otherwise -1 with the destination holding a terminated
// prefix of it (or nothing at all).
#include "fuzz_check.h"

#include "securec.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte()
    {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
    int32_t number()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | byte();
        }
        return static_cast<int32_t>(value);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in{data, size};
    size_t dest_max = in.byte() % 72 + 1;
    size_t count = in.byte();
    uint8_t format_choice = in.byte() % 6;
    int32_t first = in.number();
    int32_t second = in.number();
    // The rest is the text argument, cut at its first NUL.
    std::string text(reinterpret_cast<const char *>(in.data),
                     strnlen(reinterpret_cast<const char *>(in.data), in.size));

    std::vector<char> dest(dest_max, 'Z');
    char reference[4096];
    int result = 0;
    int full = 0;
    switch (format_choice) {
    case 0:
        result = snprintf_s(dest.data(), dest_max, count, "%d", first);
        full = snprintf(reference, sizeof(reference), "%d", first);
        break;
    case 1:
        result = snprintf_s(dest.data(), dest_max, count, "%u", static_cast<uint32_t>(first));
        full = snprintf(reference, sizeof(reference), "%u", static_cast<uint32_t>(first));
        break;
    case 2:
        result =
            snprintf_s(dest.data(), dest_max, count, "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_max_freq", first);
        full = snprintf(reference, sizeof(reference), "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_max_freq", first);
        break;
    case 3:
        result = snprintf_s(dest.data(), dest_max, count, "/sys/devices/system/cpu/cpu%d/cpuidle/state%d/disable",
                            first, second);
        full = snprintf(reference, sizeof(reference), "/sys/devices/system/cpu/cpu%d/cpuidle/state%d/disable", first,
                        second);
        break;
    case 4:
        result = snprintf_s(dest.data(), dest_max, count, "cluster%u", static_cast<uint32_t>(second));
        full = snprintf(reference, sizeof(reference), "cluster%u", static_cast<uint32_t>(second));
        break;
    default:
        result = snprintf_s(dest.data(), dest_max, count, "%s", text.c_str());
        full = snprintf(reference, sizeof(reference), "%s", text.c_str());
        break;
    }
    FUZZ_CHECK(full >= 0 && static_cast<size_t>(full) < sizeof(reference));

    size_t limit = count < dest_max - 1 ? count : dest_max - 1;
    const char *end = static_cast<const char *>(memchr(dest.data(), '\0', dest_max));
    FUZZ_CHECK(end != nullptr); // always terminated inside the destination
    size_t kept = static_cast<size_t>(end - dest.data());
    if (static_cast<size_t>(full) <= limit) {
        FUZZ_CHECK(result == full);
        FUZZ_CHECK(kept == static_cast<size_t>(full));
        FUZZ_CHECK(memcmp(dest.data(), reference, kept) == 0);
    } else {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(kept <= limit);
        FUZZ_CHECK(memcmp(dest.data(), reference, kept) == 0);
    }
    return 0;
}

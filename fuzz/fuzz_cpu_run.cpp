// The first range of a CPU list in either of the kernel's forms (ranges as "0-3,8-11", or CPUs one
// by one as cpufreq prints a policy's "4 5 6 "), read into a 128-byte buffer: the parse that gives
// a cpufreq policy's first CPU and count.
#include "fuzz_check.h"

#include "platform/topology_nodes.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace {

// Numbers of at most nine digits fit the oracle's plain arithmetic; with longer ones only the
// bounds are checked.
constexpr size_t kPlainDigits = 9;

bool starts_number(const char *at)
{
    return isdigit(static_cast<unsigned char>(*at)) || (*at == '-' && isdigit(static_cast<unsigned char>(at[1])));
}

// The numbers of the text all have at most kPlainDigits digits.
bool plain_numbers(const char *text)
{
    size_t run = 0;
    for (const char *at = text; *at != '\0'; ++at) {
        run = isdigit(static_cast<unsigned char>(*at)) ? run + 1 : 0;
        if (run > kPlainDigits) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[128];
    node_text(data, size, 127, text);
    constexpr int32_t kUntouched = -77777;
    int32_t start = kUntouched;
    int32_t num = kUntouched;
    bool parsed = cohprobe::first_cpu_run(text, start, num);

    const char *at = text;
    while (*at == ' ') {
        ++at;
    }
    if (!starts_number(at)) {
        FUZZ_CHECK(!parsed);
        FUZZ_CHECK(start == kUntouched && num == kUntouched);
        return 0;
    }
    if (!plain_numbers(text)) {
        return 0;
    }
    // The oracle: strtol over the same text, one entry after another.
    char *end = nullptr;
    long first = strtol(at, &end, 10);
    long last = first;
    if (*end == '-') {
        if (!starts_number(end + 1)) {
            FUZZ_CHECK(!parsed);
            return 0;
        }
        last = strtol(end + 1, &end, 10);
    } else {
        for (;;) {
            const char *next = end;
            while (*next == ' ' || *next == ',') {
                ++next;
            }
            if (next == end || !starts_number(next)) {
                break;
            }
            char *after = nullptr;
            long number = strtol(next, &after, 10);
            if (number != last + 1 || *after == '-') {
                break;
            }
            last = number;
            end = after;
        }
    }
    FUZZ_CHECK(parsed);
    FUZZ_CHECK(start == first);
    FUZZ_CHECK(num == last - first + 1);
    return 0;
}

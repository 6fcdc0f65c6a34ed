// A list of available frequencies as parse_freq_list reads it: every blank-separated entry a plain
// decimal from 1 to 4294967295, NUL bytes part of an entry, the first 20 kept; and the first bad
// entry of a refused list as show_entry quotes it. The input is not NUL-terminated: only its
// length bounds the parse.
#include "fuzz_check.h"

#include "dvfs/freq_text.h"

#include <cstdint>
#include <cstring>

namespace {

bool is_blank(uint8_t byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// The quote of the entry at data[offset], length bytes, built byte by byte.
void expected_quote(const uint8_t *data, size_t offset, size_t length, char (&quote)[cohprobe::kShownEntrySize])
{
    constexpr char kHex[] = "0123456789abcdef";
    size_t out = 0;
    for (size_t i = 0; i < length && i < cohprobe::kShownEntryBytes; ++i) {
        uint8_t byte = data[offset + i];
        if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"') {
            quote[out++] = static_cast<char>(byte);
        } else {
            quote[out++] = '\\';
            quote[out++] = 'x';
            quote[out++] = kHex[byte >> 4];
            quote[out++] = kHex[byte & 0xf];
        }
    }
    if (length > cohprobe::kShownEntryBytes) {
        for (int dot = 0; dot < 3; ++dot) {
            quote[out++] = '.';
        }
    }
    quote[out] = '\0';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kSlots = cohprobe::kFreqListSlots;
    constexpr uint32_t kUntouched = 0xA5A5A5A5u;
    uint32_t row[kSlots];
    for (uint32_t &entry : row) {
        entry = kUntouched;
    }
    cohprobe::freq_list_fault fault = {};
    int32_t result = cohprobe::parse_freq_list(reinterpret_cast<const char *>(data), size, row, fault);

    // The same list read byte by byte: NUL bytes are entry bytes like any other non-blank.
    uint64_t expected[kSlots] = {};
    size_t entries = 0;
    bool valid = true;
    size_t bad_offset = 0;
    size_t bad_length = 0;
    for (size_t at = 0; at < size && valid;) {
        if (is_blank(data[at])) {
            ++at;
            continue;
        }
        size_t start = at;
        uint64_t value = 0;
        for (; at < size && !is_blank(data[at]); ++at) {
            bool digit = data[at] >= '0' && data[at] <= '9';
            value = digit && value <= UINT32_MAX ? value * 10 + (data[at] - '0') : UINT64_MAX;
        }
        valid = value >= 1 && value <= UINT32_MAX;
        if (!valid) {
            bad_offset = start;
            bad_length = at - start;
        }
        if (entries < kSlots) {
            expected[entries] = value;
        }
        ++entries;
    }
    if (!valid) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(fault.offset == bad_offset && fault.length == bad_length);
    } else {
        size_t kept = entries < kSlots ? entries : kSlots;
        FUZZ_CHECK(result == static_cast<int32_t>(kept));
        for (size_t i = 0; i < kSlots; ++i) {
            FUZZ_CHECK(row[i] == (i < kept ? expected[i] : kUntouched));
        }
    }
    if (result < 1) {
        for (uint32_t entry : row) {
            FUZZ_CHECK(entry == kUntouched);
        }
    }
    if (!valid) {
        char shown[cohprobe::kShownEntrySize];
        memset(shown, 0x5A, sizeof(shown));
        cohprobe::show_entry(reinterpret_cast<const char *>(data), fault, shown);
        char quote[cohprobe::kShownEntrySize] = {};
        expected_quote(data, bad_offset, bad_length, quote);
        FUZZ_CHECK(strcmp(shown, quote) == 0);
    }
    return 0;
}

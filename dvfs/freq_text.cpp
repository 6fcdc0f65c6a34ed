#include "dvfs/freq_text.h"

#include "securec.h"

namespace cohprobe {

int format_freq(freq_text &text, uint32_t freq)
{
    return snprintf_s(text, sizeof(text), sizeof(text) - 1, "%u", freq);
}

namespace {

// The blanks that atoi skips: the C locale's white space.
bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

uint32_t parse_freq(const char *text)
{
    while (is_blank(*text)) {
        ++text;
    }
    uint32_t value = 0;
    for (; is_digit(*text); ++text) {
        // From 429496729, a digit 5 still fits and gives 4294967295; a 6 lowers the bound to
        // 429496728, so the value saturates before the multiplication could wrap.
        auto digit = static_cast<uint32_t>(*text - '0');
        // A value that does not fit stays at the largest one, whatever digits follow.
        if (value > (UINT32_MAX - digit) / 10) {
            return UINT32_MAX;
        }
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// A plain decimal number from 1 to 4294967295, the entry being length bytes from text.
bool is_frequency_entry(const char *text, size_t length)
{
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!is_digit(text[i])) {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checking after each digit keeps the 64-bit value from wrapping, however long the entry
        // is.
        if (value > UINT32_MAX) {
            return false;
        }
    }
    return value >= 1;
}

} // namespace

int32_t parse_freq_list(const char *text, size_t length, uint32_t (&row)[kFreqListSlots], freq_list_fault &fault,
                        uint32_t *last)
{
    uint32_t kept[kFreqListSlots] = {};
    uint32_t last_value = 0;
    size_t entries = 0;
    size_t at = 0;
    while (at < length) {
        if (is_blank(text[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < length && !is_blank(text[end])) {
            ++end;
        }
        if (!is_frequency_entry(text + at, end - at)) {
            fault = {at, end - at};
            return -1;
        }
        uint64_t value = 0;
        for (size_t i = at; i < end; ++i) {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        last_value = static_cast<uint32_t>(value);
        if (entries < kFreqListSlots) {
            kept[entries] = last_value;
        }
        ++entries;
        at = end;
    }
    size_t stored = entries < kFreqListSlots ? entries : kFreqListSlots;
    for (size_t i = 0; i < stored; ++i) {
        row[i] = kept[i];
    }
    if (last != nullptr && entries != 0) {
        *last = last_value;
    }
    return static_cast<int32_t>(stored);
}

void show_entry(const char *text, const freq_list_fault &fault, char (&shown)[kShownEntrySize])
{
    constexpr char kHex[] = "0123456789abcdef";
    size_t out = 0;
    size_t bytes = fault.length < kShownEntryBytes ? fault.length : kShownEntryBytes;
    for (size_t i = 0; i < bytes; ++i) {
        // Unsigned, so that bytes from 0x80 up give a shift result of 0 to 15 as index into kHex.
        auto byte = static_cast<unsigned char>(text[fault.offset + i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"') {
            shown[out++] = static_cast<char>(byte);
            continue;
        }
        shown[out++] = '\\';
        shown[out++] = 'x';
        shown[out++] = kHex[byte >> 4];
        shown[out++] = kHex[byte & 0xf];
    }
    if (bytes < fault.length) {
        shown[out++] = '.';
        shown[out++] = '.';
        shown[out++] = '.';
    }
    // The worst case fills shown exactly: 24 escaped bytes take 96 characters, the dots 3 and the
    // terminator 1, which makes 100.
    shown[out] = '\0';
}

} // namespace cohprobe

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
        auto digit = static_cast<uint32_t>(*text - '0');
        // A value that does not fit stays at the largest one, whatever digits follow.
        if (value > (UINT32_MAX - digit) / 10) {
            return UINT32_MAX;
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace cohprobe

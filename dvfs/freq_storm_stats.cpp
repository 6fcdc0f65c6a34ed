#include "dvfs/freq_storm_stats.h"

namespace cohprobe {
namespace {

constexpr size_t kTableColumns = 64;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

// One line of the text, without its line end.
struct text_line {
    const char *at;
    size_t length;
};

// The numbers of a run of blank-separated decimals; false for anything else in it, or more than
// kTableColumns of them.
bool read_numbers(const char *at, size_t length, uint32_t (&number)[kTableColumns], size_t &count)
{
    count = 0;
    size_t i = 0;
    while (true) {
        while (i < length && is_space(at[i])) {
            ++i;
        }
        if (i == length) {
            return true;
        }
        if (!is_digit(at[i]) || count == kTableColumns) {
            return false;
        }
        uint64_t value = 0;
        for (; i < length && is_digit(at[i]); ++i) {
            value = value * 10 + static_cast<uint64_t>(at[i] - '0');
            if (value > UINT32_MAX) {
                return false;
            }
        }
        number[count++] = static_cast<uint32_t>(value);
    }
}

// Splits a line at its colon into the text before it and the numbers after it.
bool split_row(const text_line &line, text_line &label, uint32_t (&number)[kTableColumns], size_t &count)
{
    for (size_t i = 0; i < line.length; ++i) {
        if (line.at[i] == ':') {
            label = {line.at, i};
            return read_numbers(line.at + i + 1, line.length - i - 1, number, count);
        }
    }
    return false;
}

// The label's number, or false when it holds anything but blanks and one decimal; blank is a
// label of only blanks (the column line's).
bool label_number(const text_line &label, uint32_t &value, bool &blank)
{
    uint32_t number[kTableColumns] = {};
    size_t count = 0;
    if (!read_numbers(label.at, label.length, number, count) || count > 1) {
        return false;
    }
    blank = count == 0;
    value = count == 1 ? number[0] : 0;
    return true;
}

int index_of(const uint32_t *freq, size_t points, uint32_t value)
{
    for (size_t i = 0; i < points; ++i) {
        if (freq[i] == value) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

bool parse_printed_number(const char *text, uint64_t &value)
{
    value = 0;
    size_t digits = 0;
    for (; is_digit(*text); ++text, ++digits) {
        auto digit = static_cast<uint64_t>(*text - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    while (is_space(*text) || *text == '\n') {
        ++text;
    }
    return digits > 0 && *text == '\0';
}

bool parse_trans_table(const char *text, size_t length, const uint32_t *freq, size_t points, trans_counts &counts)
{
    counts = {};
    if (points > kStormPoints) {
        return false;
    }
    uint32_t column[kTableColumns] = {};
    size_t columns = 0;
    bool have_columns = false;
    bool row_seen[kStormPoints] = {};
    size_t start = 0;
    // The first line is the header; every later one is the column line or a row.
    bool header = true;
    while (start < length) {
        size_t end = start;
        while (end < length && text[end] != '\n') {
            ++end;
        }
        text_line line = {text + start, end - start};
        start = end + 1;
        if (header) {
            header = false;
            continue;
        }
        text_line label = {};
        uint32_t number[kTableColumns] = {};
        size_t count = 0;
        uint32_t from = 0;
        bool blank = false;
        if (line.length == 0) {
            continue;
        }
        if (!split_row(line, label, number, count) || !label_number(label, from, blank)) {
            return false;
        }
        if (blank) {
            if (have_columns) {
                return false;
            }
            for (size_t i = 0; i < count; ++i) {
                column[i] = number[i];
            }
            columns = count;
            have_columns = true;
            continue;
        }
        if (!have_columns || count != columns) {
            return false;
        }
        int i = index_of(freq, points, from);
        if (i < 0) {
            continue;
        }
        for (size_t c = 0; c < columns; ++c) {
            int j = index_of(freq, points, column[c]);
            if (j >= 0) {
                counts.count[i][j] = number[c];
            }
        }
        row_seen[i] = true;
    }
    for (size_t i = 0; i < points; ++i) {
        if (!row_seen[i] || index_of(column, columns, freq[i]) < 0) {
            return false;
        }
    }
    return have_columns;
}

uint32_t pairs_crossed_between(const trans_counts &before, const trans_counts &after, size_t points)
{
    uint32_t crossed = 0;
    for (size_t i = 0; i < points && i < kStormPoints; ++i) {
        for (size_t j = 0; j < points && j < kStormPoints; ++j) {
            if (i != j && after.count[i][j] > before.count[i][j]) {
                ++crossed;
            }
        }
    }
    return crossed;
}

} // namespace cohprobe

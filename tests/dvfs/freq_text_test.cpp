// Frequencies as text, both ways: the unsigned 32-bit decimal written to a limit node, and the
// reading of a current-frequency node. No node is touched.
#include "dvfs/freq_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Checks the conversions between frequencies and text by comparing results in memory. One reading
// takes a single number and is lenient: it stops at the first non-digit and clamps what is too
// large. The list reading is strict: one bad entry refuses the whole list and is reported as an
// offset and length into the text. Those two numbers are also the form in which the last test
// hands an entry to be made printable. The cases are tables of named rows, and each name becomes
// part of the test's name.
struct ParseCase {
    const char *name;
    const char *text;
    uint32_t freq;
};

// Prints the text, not the case name, since the name already stands in the test's own name.
void PrintTo(const ParseCase &c, std::ostream *out)
{
    *out << '"' << c.text << '"';
}

class ParseFreqTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFreqTest, parse_freq_reads_blanks_then_digits_as_unsigned_32_bit_saturating)
{
    EXPECT_EQ(cohprobe::parse_freq(GetParam().text), GetParam().freq);
}

// Saturation is pinned on both sides of the limit: 4294967295 is kept, and 4294967296, which would
// wrap to 0 in 32 bits, gives 4294967295. Text without a leading number gives 0, so a caller
// cannot tell it from a written "0".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFreqTest,
    ::testing::Values(ParseCase{"plain", "1804800", 1804800u},
                      ParseCase{"leading_blanks", " \t\n\v\f\r710400", 710400u},
                      ParseCase{"trailing_newline", "1017600\n", 1017600u},
                      ParseCase{"digits_end_at_the_first_non_digit", "2600000 Hz", 2600000u},
                      ParseCase{"above_2_31", "2419200000", 2419200000u},
                      ParseCase{"above_2_31_with_newline", "2419200000\n", 2419200000u},
                      ParseCase{"largest", "4294967295", 4294967295u},
                      ParseCase{"one_past_the_largest_saturates", "4294967296", 4294967295u},
                      ParseCase{"one_digit_more_saturates", "42949672950", 4294967295u},
                      ParseCase{"past_64_bits_saturates", "99999999999999999999999\n", 4294967295u},
                      ParseCase{"leading_zeros_are_no_overflow", "0000000000002419200000", 2419200000u},
                      ParseCase{"not_a_number", "busy\n", 0u}, ParseCase{"a_sign_is_not_a_digit", "-5", 0u},
                      ParseCase{"blanks_only", "  \n", 0u}, ParseCase{"empty", "", 0u}),
    [](const auto &info) { return std::string(info.param.name); });

class FormatFreqTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FormatFreqTest, format_freq_writes_the_unsigned_decimal)
{
    cohprobe::freq_text text = {};
    std::string expected = std::to_string(GetParam());
    // The result is the length without the terminating null, e.g. 7 for 1804800.
    EXPECT_EQ(cohprobe::format_freq(text, GetParam()), static_cast<int>(expected.size()));
    EXPECT_STREQ(text, expected.c_str());
}

// Values below 2^31 read as they did with the signed text; 2^31 and above only as unsigned.
INSTANTIATE_TEST_SUITE_P(Values, FormatFreqTest,
                         ::testing::Values(0u, 1804800u, 2147483647u, 2147483648u, 2419200000u, 4294967295u));

struct ListCase {
    const char *name;
    std::string text;
    int32_t result;
    std::vector<uint32_t> row; // what the row holds after the parse
    std::string bad_entry;     // the entry the fault names, when the list is refused
};

void PrintTo(const ListCase &c, std::ostream *out)
{
    *out << c.name;
}

class ParseFreqListTest : public ::testing::TestWithParam<ListCase> {};

// Every number is followed by a blank, the last one too, so a word appended to the result stands
// as an entry of its own.
std::string numbers(uint32_t first, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::to_string(first + static_cast<uint32_t>(i)) + " ";
    }
    return text;
}

std::vector<uint32_t> numbers_row(uint32_t first, int count)
{
    std::vector<uint32_t> row;
    for (int i = 0; i < count; ++i) {
        row.push_back(first + static_cast<uint32_t>(i));
    }
    return row;
}

// Fills the row before each parse, so that a slot the parser wrote can be told from one it left
// alone.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

TEST_P(ParseFreqListTest, parse_freq_list_takes_plain_decimals_from_1_to_4294967295_only)
{
    const ListCase &c = GetParam();
    uint32_t row[cohprobe::kFreqListSlots];
    for (uint32_t &entry : row) {
        entry = kUntouched;
    }
    // 99 lies past the end of every refused text in the table, so a fault left unset makes substr
    // throw instead of matching by chance.
    cohprobe::freq_list_fault fault = {99, 99};
    // The size is passed along because some texts hold a null byte, where a C string would end
    // early.
    EXPECT_EQ(cohprobe::parse_freq_list(c.text.data(), c.text.size(), row, fault), c.result);
    std::vector<uint32_t> expected = c.row;
    // Slots past the expected entries must still hold the fill. For a refused list that is the
    // whole row: "300000 0" must not leave 300000 behind.
    expected.resize(cohprobe::kFreqListSlots, kUntouched);
    EXPECT_EQ(std::vector<uint32_t>(row, row + cohprobe::kFreqListSlots), expected);
    if (c.result < 0) {
        EXPECT_EQ(c.text.substr(fault.offset, fault.length), c.bad_entry);
    }
}

// The texts with a null byte give their length, 16 and 15, since a std::string built from the bare
// literal would stop at that byte. In the last row the bad word is the 22nd entry, so entries are
// still checked once the row is full.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFreqListTest,
    ::testing::Values(
        ListCase{"kernel_list", "300000 1000000 1804800 \n", 3, {300000, 1000000, 1804800}, ""},
        ListCase{"descending_kept_as_listed", "1804800 300000\n", 2, {1804800, 300000}, ""},
        ListCase{"smallest_and_largest", "1 4294967295", 2, {1, 4294967295u}, ""},
        ListCase{"leading_zeros", "0710400\t\r\v\f2419200", 2, {710400, 2419200}, ""},
        ListCase{"more_than_twenty_keeps_twenty", numbers(100, 25), 20, numbers_row(100, 20), ""},
        ListCase{"blanks_only", " \n\t", 0, {}, ""}, ListCase{"empty", "", 0, {}, ""},
        ListCase{"negative_numbers", "-1 -300000", -1, {}, "-1"},
        ListCase{"does_not_fit_32_bits", "300000 99999999999", -1, {}, "99999999999"},
        ListCase{"one_past_the_largest", "4294967296", -1, {}, "4294967296"},
        ListCase{"past_64_bits", "300000 99999999999999999999999", -1, {}, "99999999999999999999999"},
        ListCase{"zeros", "0 0", -1, {}, "0"}, ListCase{"zero_after_good_entries", "300000 0", -1, {}, "0"},
        ListCase{"nul_byte_between_entries", std::string("300000 \0 1804800", 16), -1, {}, std::string(1, '\0')},
        ListCase{"nul_byte_ends_an_entry", std::string("300000\0 1804800", 15), -1, {}, std::string("300000\0", 7)},
        ListCase{"a_sign", "+300000", -1, {}, "+300000"}, ListCase{"a_unit", "300000kHz", -1, {}, "300000kHz"},
        ListCase{"hexadecimal", "0x493e0", -1, {}, "0x493e0"},
        ListCase{"bad_entry_past_the_twentieth", numbers(100, 21) + "busy", -1, {}, "busy"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ShowEntryTest, show_entry_escapes_what_is_not_printable_and_cuts_long_entries)
{
    const struct {
        std::string text;
        const char *shown;
    } cases[] = {
        {"-300000", "-300000"},
        {std::string("30\0\n0", 5), "30\\x00\\x0a0"},
        {"a\"b\\c", "a\\x22b\\x5cc"},
        {std::string(30, '9'), "999999999999999999999999..."},
    };
    for (const auto &c : cases) {
        char shown[cohprobe::kShownEntrySize];
        cohprobe::show_entry(c.text.data(), {0, c.text.size()}, shown);
        EXPECT_STREQ(shown, c.shown) << c.shown;
    }
    // The largest entry shown fits: every byte escaped, and the cut marked.
    std::string worst(40, '\x01');
    // An escaped byte takes four characters, as \x01 does, and the cut mark three; the buffer
    // needs one more for the terminating null.
    char shown[cohprobe::kShownEntrySize];
    cohprobe::show_entry(worst.data(), {0, worst.size()}, shown);
    EXPECT_EQ(std::string(shown).size(), cohprobe::kShownEntryBytes * 4 + 3);
}

} // namespace

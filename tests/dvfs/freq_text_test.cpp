// Frequencies as text, both ways: the unsigned 32-bit decimal written to a limit node, and the
// reading of a current-frequency node. No node is touched.
#include "dvfs/freq_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

struct ParseCase {
    const char *name;
    const char *text;
    uint32_t freq;
};

void PrintTo(const ParseCase &c, std::ostream *out)
{
    *out << '"' << c.text << '"';
}

class ParseFreqTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFreqTest, parse_freq_reads_blanks_then_digits_as_unsigned_32_bit_saturating)
{
    EXPECT_EQ(cohprobe::parse_freq(GetParam().text), GetParam().freq);
}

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
    EXPECT_EQ(cohprobe::format_freq(text, GetParam()), static_cast<int>(expected.size()));
    EXPECT_STREQ(text, expected.c_str());
}

// Values below 2^31 read as they did with the signed text; 2^31 and above only as unsigned.
INSTANTIATE_TEST_SUITE_P(Values, FormatFreqTest,
                         ::testing::Values(0u, 1804800u, 2147483647u, 2147483648u, 2419200000u, 4294967295u));

} // namespace

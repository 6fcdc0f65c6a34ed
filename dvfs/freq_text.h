// Frequencies as text. The kernel lists cpufreq frequencies in kHz and devfreq frequencies in Hz:
// a 2.4 GHz devfreq cluster lists 2419200000, above the largest signed 32-bit value, so every
// frequency is written and read as the unsigned 32-bit number it is.
#ifndef COHPROBE_DVFS_FREQ_TEXT_H
#define COHPROBE_DVFS_FREQ_TEXT_H

#include <stddef.h>
#include <stdint.h>

namespace cohprobe {

// Frequency texts hold at most 31 characters.
constexpr size_t kFreqTextSize = 32;
using freq_text = char[kFreqTextSize];

// The decimal text of freq; the formatter's result (negative: no text).
int format_freq(freq_text &text, uint32_t freq);

// Blanks (those atoi skips), then the longest run of digits, as an unsigned 32-bit number;
// 4294967295 for a run whose value does not fit, 0 when no digit follows the blanks. text is
// NUL-terminated.
uint32_t parse_freq(const char *text);

} // namespace cohprobe

#endif

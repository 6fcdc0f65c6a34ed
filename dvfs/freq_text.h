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

// Entries a list of available frequencies keeps; later entries are checked but not kept.
constexpr size_t kFreqListSlots = 20;

// Where the first entry that is not a frequency lies in a list's text.
struct freq_list_fault {
    size_t offset;
    size_t length;
};

// A list of available frequencies as the kernel prints it: entries separated by blanks. Every
// entry must be a plain decimal number from 1 to 4294967295 (digits only): a sign, a unit, a
// number that does not fit or a 0 makes the whole list invalid, since a window written from it
// would not be one the kernel offers. length bytes are read; a NUL byte is part of an entry, not
// its end. The first kFreqListSlots entries go into row, in order, and only when the list is
// valid. Returns the number stored (1 to 20), 0 for a list without any entry, or -1 for an
// invalid list, with fault set to its first bad entry. last, when given, gets the list's last
// entry, also past the twentieth (the cluster's real highest), when the list is valid.
int32_t parse_freq_list(const char *text, size_t length, uint32_t (&row)[kFreqListSlots], freq_list_fault &fault,
                        uint32_t *last = nullptr);

// An entry of a list that fits a message: bytes outside printable ASCII as \xNN, cut after
// kShownEntryBytes bytes with "..." after it.
constexpr size_t kShownEntryBytes = 24;
constexpr size_t kShownEntrySize = kShownEntryBytes * 4 + 4;
void show_entry(const char *text, const freq_list_fault &fault, char (&shown)[kShownEntrySize]);

} // namespace cohprobe

#endif

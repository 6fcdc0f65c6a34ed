// The random half of the pair test's pattern table, read from the kernel's random device. The
// engine's set-up and the exported get_random_pattern both come here. Private to the library and
// its tests.
#ifndef COHPROBE_BASE_RANDOM_PATTERN_H
#define COHPROBE_BASE_RANDOM_PATTERN_H

#include <stdint.h>

namespace cohprobe {

// Fills count entries of pattern_table from /dev/urandom, one read per entry; 0, or -1 after its
// report when the device is missing, the table is null or a read gives nothing. Entries before a
// failed read keep what was read.
int32_t read_random_pattern(uint32_t *pattern_table, uint32_t count);

} // namespace cohprobe

#endif

// What the kernel's cpufreq statistics say of a storm: the transition table of a policy, as
// stats/trans_table prints it, read into counts by operating point. Pure: the caller reads the
// node.
//
// The kernel prints a header line, a line of the table's frequencies as columns, then one row per
// frequency, the transitions from it to each column:
//        From  :    To
//              :    300000    600000
//       300000:         0         5
//       600000:         4         0
// A table wider than a page is not printed at all (the read fails with EFBIG): on a policy of 20
// operating points, the crossings are then known only from the storm's own steps.
#ifndef COHPROBE_DVFS_FREQ_STORM_STATS_H
#define COHPROBE_DVFS_FREQ_STORM_STATS_H

#include "dvfs/freq_storm_walk.h"

#include <stddef.h>
#include <stdint.h>

namespace cohprobe {

// A number as the kernel prints an attribute ("%u\n", "%llu\n"): digits, then only blanks. False
// for anything else and for a number past 64 bits. text is NUL-terminated.
bool parse_printed_number(const char *text, uint64_t &value);

// Transitions from point i to point j of the policy's list, at count[i][j].
struct trans_counts {
    uint32_t count[kStormPoints][kStormPoints];
};

// Reads length bytes of a trans_table text into counts for the points freq[0] to freq[points - 1].
// False when the text is not such a table, or lacks a row or a column of one of the points.
bool parse_trans_table(const char *text, size_t length, const uint32_t *freq, size_t points, trans_counts &counts);

// The ordered pairs (i, j), i != j, whose count grew from before to after.
uint32_t pairs_crossed_between(const trans_counts &before, const trans_counts &after, size_t points);

} // namespace cohprobe

#endif

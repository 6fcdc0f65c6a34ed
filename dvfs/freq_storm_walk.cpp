#include "dvfs/freq_storm_walk.h"

namespace cohprobe {
namespace {

// Appends the circuit over points first to last that starts (and ends) at first, without its
// starting point: first -> j -> first for every j above first, and at the first of those j the
// circuit over j to last, which crosses every pair among the points above first.
// walk.steps counts the steps appended so far, each one the point it arrives at.
void append_circuit(size_t first, size_t last, storm_walk &walk)
{
    for (size_t j = first + 1; j <= last; ++j) {
        walk.point[++walk.steps] = static_cast<uint8_t>(j);
        if (j == first + 1) {
            append_circuit(j, last, walk);
        }
        walk.point[++walk.steps] = static_cast<uint8_t>(first);
    }
}

} // namespace

void make_storm_walk(size_t points, storm_walk &walk)
{
    walk = {};
    if (points > kStormPoints) {
        points = kStormPoints;
    }
    if (points < 2) {
        return;
    }
    walk.point[0] = 0;
    append_circuit(0, points - 1, walk);
}

limit_order storm_limit_order(uint32_t current_min, uint32_t target)
{
    return target >= current_min ? limit_order::max_first : limit_order::min_first;
}

} // namespace cohprobe

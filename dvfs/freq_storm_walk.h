// The order in which a storm steps one cpufreq policy through its operating points, and the order
// of the two limit writes of each step. Pure: no node is touched.
//
// The walk is an Eulerian circuit of the complete directed graph on the points: every ordered pair
// (i, j), i != j, is one step of it exactly once, so one cycle of n(n - 1) steps crosses every
// transition the policy has, up and down, and ends where it began, ready for the next cycle.
#ifndef COHPROBE_DVFS_FREQ_STORM_WALK_H
#define COHPROBE_DVFS_FREQ_STORM_WALK_H

#include <stddef.h>
#include <stdint.h>

namespace cohprobe {

// A policy keeps at most as many points as a frequency list keeps entries.
constexpr size_t kStormPoints = 20;
constexpr size_t kStormWalkSteps = kStormPoints * (kStormPoints - 1);

// The points a cycle visits, by index into the policy's list: step k goes from point[k] to
// point[k + 1]; point[0] and point[steps] are 0, so the next cycle starts where this one ends.
struct storm_walk {
    uint8_t point[kStormWalkSteps + 1];
    size_t steps; // n(n - 1); 0 for fewer than two points
};

// The walk over points 0 to points - 1; more than kStormPoints are taken as kStormPoints.
void make_storm_walk(size_t points, storm_walk &walk);

// Which limit goes first when both move to target. A kernel may refuse a minimum above the maximum
// (kernels before frequency QoS answer EINVAL): going up the maximum must move first, going down
// the minimum.
enum class limit_order {
    max_first,
    min_first,
};

// The order that never leaves the minimum above the maximum, from a window whose minimum is
// current_min to [target, target]: the maximum first whenever the target is not below the current
// minimum (the minimum then follows it up), else the minimum, since the target then lies below the
// current maximum as well.
limit_order storm_limit_order(uint32_t current_min, uint32_t target);

} // namespace cohprobe

#endif

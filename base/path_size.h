// The two bounds of the paths the library formats: one for a node path it opens, one for a path it
// keeps in a record to name or write later.
#ifndef COHPROBE_BASE_PATH_SIZE_H
#define COHPROBE_BASE_PATH_SIZE_H

#include <stddef.h>

namespace cohprobe {

// A node path that is opened holds at most 4095 characters; realpath fills a buffer of this size.
constexpr size_t kNodePathSize = 4096;
// A path kept in a record (a refused write, a planned step, a topology node): the longest
// idle-state, cpufreq or devfreq path is about 60 characters.
constexpr size_t kKeptPathSize = 128;

} // namespace cohprobe

#endif

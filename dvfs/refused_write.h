// A node write that the kernel refused, held to be named in a line, and the words of those lines.
#ifndef COHPROBE_DVFS_REFUSED_WRITE_H
#define COHPROBE_DVFS_REFUSED_WRITE_H

#include "base/path_size.h"

#include <stddef.h>

namespace cohprobe {

// A write that the kernel refused (or whose node was not there), enough to name it in a line.
constexpr size_t kRefusedTextSize = 32;
struct refused_write {
    int error; // errno of the write; 0 while none is held
    char path[kKeptPathSize];
    char text[kRefusedTextSize];
};

// Keeps path, text and error in refused unless it holds one already: the first one is what a
// line names.
void note_refused(refused_write &refused, int error, const char *path, const char *text);

} // namespace cohprobe

// The words of the lines about refused writes (value, node, errno): one of a host's call, one the
// run's end leaves undone, and one at the start of a run, which ends the run there.
#define COHPROBE_WRITE_REFUSED "write of %s to %s refused, errno %d\n"
#define COHPROBE_RESTORE_REFUSED "write of %s to %s refused, errno %d; once the cluster is back, run cohprobe 1 0 0 0\n"
#define COHPROBE_START_REFUSED "write of %s to %s refused, errno %d; the run ends here, what it changed is put back\n"

#endif

// The DVFS storm: every cpufreq policy of the present clusters stepped at once, each by a thread
// of its own, through the walk that crosses every ordered pair of its operating points, with idle
// states off, and the device put back as it was found at the end.
//
// The steppers are threads rather than processes: a SIGKILL of the run ends them in the same
// instant as the run itself, so no stepper can write a limit after the guardian (which notices
// the run's end only once every thread is gone) has put the device back.
#ifndef COHPROBE_DVFS_FREQ_STORM_H
#define COHPROBE_DVFS_FREQ_STORM_H

#include "cohprobe.h"

#include <stdint.h>

namespace cohprobe {

// The storm, taking the device and the stop guard for itself, as dvfs_storm_ap documents it.
int32_t dvfs_storm(uint32_t seconds, uint32_t dwell_usec);
// The storm and its end for a caller that holds the device and its stop guard already (a
// multi-pair run with its pairs beside it): a stop ends it within 50 ms and fails it, and the
// caller lets the signal through once its own processes are done.
int32_t storm_held_device(uint32_t seconds, uint32_t dwell_usec);
// The figures so far of this process's last storm; false before the first one.
bool read_storm_figures(dvfs_storm_figures &figures);

} // namespace cohprobe

#endif

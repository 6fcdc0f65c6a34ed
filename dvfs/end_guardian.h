// What puts the device back when a DVFS run dies before its own end (SIGKILL, a crash). Before
// its first write the run records every node write that its end will make, in order, into a plan
// (dvfs/end_plan.h); a guardian process then waits for the run and, only when the run did not
// reach its end, makes those writes itself.
#ifndef COHPROBE_DVFS_END_GUARDIAN_H
#define COHPROBE_DVFS_END_GUARDIAN_H

#include "dvfs/end_plan.h"

#include <stdint.h>
#include <sys/types.h>

namespace cohprobe {

struct end_guardian {
    pid_t pid = -1;
    int done_fd = -1;
    const char *log_unit = nullptr;
};

// Starts the guardian of plan; with an empty plan there is nothing to guard and none is started.
// A guardian that puts the device back removes the record at record_path (null: none) after its
// writes. 0, or -1 after a report (tagged "dvfs_guardian", with log_unit as the source unit) when
// no guardian could be started.
int32_t start_end_guardian(const char *log_unit, const write_plan &plan, const char *record_path,
                           end_guardian &guardian);

// Makes the plan's writes in order with async-signal-safe calls only, as the guardian does; the
// number of writes the device took whole. error[i] gets the errno of step i when the kernel
// refused it, and 0 otherwise: a node that is not there (a core without that idle state) is no
// refusal. A directory check that fails ends the writes there, as the run's own end gives up at a
// cluster whose frequency directory is gone.
size_t make_plan_writes(const write_plan &plan, int (&error)[kPlanSteps]);

// Until its dismissal, the end of the guardian (SIGKILL is all that can end it early) is a stop
// request of the run (base/stop_request.h): the sweep stops within one settle time and the run
// makes its own end, and fails.
//
// The run has made its own end: the guardian is told so, writes nothing and is reaped; a guardian
// that had ended before is reported. One that has not ended 2 s later (stopped, say) is killed,
// with a report.
void dismiss_end_guardian(end_guardian &guardian);

} // namespace cohprobe

#endif

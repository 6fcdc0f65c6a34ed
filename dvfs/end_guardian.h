// What puts the device back when a DVFS run dies before its own end (SIGKILL, a crash). Before
// its first write the run records every node write that its end will make, in order, into a plan;
// a guardian process then waits for the run and, only when the run did not reach its end, makes
// those writes itself.
//
// The plan is filled by the very code that makes the run's end (switch_cpuidle and the restore of
// the frequency windows, handed a plan instead of the device), so that the guardian cannot write
// anything the run's own end would not.
#ifndef COHPROBE_DVFS_END_GUARDIAN_H
#define COHPROBE_DVFS_END_GUARDIAN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace cohprobe {

// The longest idle-state, cpufreq or devfreq path is about 60 characters.
constexpr size_t kPlanPathSize = 128;
constexpr size_t kPlanTextSize = 32;
// Three idle states per core and four steps per cluster: 96 steps hold the end of a 28-core
// device with three clusters.
constexpr size_t kPlanSteps = 96;

struct plan_step {
    // A directory check: the frequency directory of a cluster, which the restore opens before it
    // writes the cluster's limits, and without which it gives up on that cluster and the ones after.
    bool is_directory_check;
    uint8_t text_length;
    char path[kPlanPathSize];
    char text[kPlanTextSize];
};

struct write_plan {
    plan_step step[kPlanSteps];
    size_t count;
    // A step did not fit (too many, or a path or text too long): the plan is not the run's end.
    bool overflow;
};

// One write of text to a node: through write_node when plan is null (0, or the errno of the failed
// write, as write_node_error gives it), otherwise added to the plan (0).
int plan_or_write(write_plan *plan, const char *path, const char *text);

// Whether a directory exists: asked of the device when plan is null, otherwise added to the plan as
// a check for the guardian to make, and taken as there.
bool plan_or_find_directory(write_plan *plan, const char *path);

// The writes of a plan, directory checks left out.
size_t planned_writes(const write_plan &plan);

struct end_guardian {
    pid_t pid = -1;
    int done_fd = -1;
    const char *log_unit = nullptr;
};

// Starts the guardian of plan; with an empty plan there is nothing to guard and none is started.
// 0, or -1 after a report (tagged "dvfs_guardian", with log_unit as the source unit) when no
// guardian could be started.
int32_t start_end_guardian(const char *log_unit, const write_plan &plan, end_guardian &guardian);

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

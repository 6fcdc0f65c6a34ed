// The plan of a DVFS run's end: every node write that the end will make, in order, recorded before
// the run's first write, for a guardian to make should the run die without its end.
//
// The plan is filled by the very code that makes the run's end (switch_cpuidle and the restore of
// the frequency windows), handed a node_writer into the plan instead of one to the device, so that
// the guardian cannot write anything the run's own end would not.
#ifndef COHPROBE_DVFS_END_PLAN_H
#define COHPROBE_DVFS_END_PLAN_H

#include "base/path_size.h"

#include <stddef.h>
#include <stdint.h>

namespace cohprobe {

constexpr size_t kPlanTextSize = 32;
// Three idle states per core and four steps per cpufreq policy: 96 steps hold the end of a 28-core
// device with three policies.
constexpr size_t kPlanSteps = 96;

struct plan_step {
    // A directory check: the frequency directory of a cluster, which the restore opens before it
    // writes the cluster's limits, and without which it gives up on that cluster and the ones after.
    bool is_directory_check;
    uint8_t text_length;
    char path[kKeptPathSize];
    char text[kPlanTextSize];
};

struct write_plan {
    plan_step step[kPlanSteps];
    size_t count;
    // A step did not fit (too many, or a path or text too long): the plan is not the run's end.
    bool overflow;
};

// Where a sequence of node writes goes: to the device, or into a plan. The code that writes hands
// every write and directory check to it alike; it asks only whether to report and whether to call
// the platform hook, which belong to the device's writes alone.
class node_writer {
public:
    static constexpr node_writer device() { return node_writer(nullptr); }
    static constexpr node_writer into(write_plan &plan) { return node_writer(&plan); }

    constexpr bool writes_to_device() const { return plan_ == nullptr; }
    // A plan is made silently: the run's end reports for itself when it comes.
    constexpr bool reports() const { return writes_to_device(); }

    // One write of text to a node: 0, or the errno of the failed write as write_node_error gives
    // it. Into a plan: added to it, 0.
    int write(const char *path, const char *text) const;
    // Whether a directory exists. Into a plan: added to it as a check for the guardian to make, and
    // taken as there.
    bool find_directory(const char *path) const;

private:
    explicit constexpr node_writer(write_plan *plan) : plan_(plan) {}
    write_plan *plan_;
};

// The writes of a plan, directory checks left out.
size_t planned_writes(const write_plan &plan);

} // namespace cohprobe

#endif

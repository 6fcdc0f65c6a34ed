// The record of what a run changes: the plan of its end (dvfs/end_plan.h), whose writes put back
// every node the run is about to change with the value it found there, kept in a file that
// outlives the run. The run writes it before its first write and removes it once its end (or its
// guardian) has put the device back; a record that is still there when the next run starts was
// left by a run that died together with its guardian, and that run puts it back first.
//
// The file lives in COHPROBE_STATE_DIR (base/state_dir.h), a directory of root's own (mode 0700),
// as a file of mode 0600 written under a temporary name and renamed into place, so that a reader
// finds a whole record or none. It is opened without following links and checked when read: only
// cpufreq limit nodes and cpuidle disable nodes under /sys/devices/system/cpu, only values those
// nodes accept. A record that fails the check is reported and ignored; nothing of it is written.
//
// Only the cpufreq backend keeps a record: the devfreq nodes lie outside the nodes a record may
// name, and no later run of the command uses them.
#ifndef COHPROBE_DVFS_CHANGE_RECORD_H
#define COHPROBE_DVFS_CHANGE_RECORD_H

#include "dvfs/end_plan.h"

#include <stdint.h>

namespace cohprobe {

// Where the record lives.
const char *change_record_path();

// Writes plan as the record of this run, replacing any record there. 0, or -1 after a line (the
// run is then refused before any write).
int32_t write_change_record(const char *log_unit, const write_plan &plan);

// Removes the record; a record that is not there is no error.
void remove_change_record();

// What the start of a run found in the record's place.
enum class found_record {
    none,     // no record: the last run put the device back itself
    put_back, // a record left by a run that died with its guardian, put back and removed
    ignored,  // a record that failed its check: reported, nothing of it written
    // A record that is there, or may be, but cannot be opened or read (EMFILE, EIO): reported;
    // the run is refused, so that its own record does not take the place of one it could not read.
    unreadable,
};

// Reads the record left in place, checks it and makes its writes, then removes it; every
// outcome but none has its line.
found_record put_back_change_record(const char *log_unit);

// Whether a record's step is one a record may hold: a write of 0 or 1 to an idle state's disable
// node or of an accepted frequency to a CPU's scaling_min_freq or scaling_max_freq, or the check
// of a CPU's cpufreq directory, all under /sys/devices/system/cpu. why gets a short reason when
// it is not.
bool is_recordable_step(const plan_step &step, const char **why);

} // namespace cohprobe

#endif

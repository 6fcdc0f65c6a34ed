// The device lock: one run at a time may change the device's settings. It is an abstract Unix
// socket name, bound for as long as the run holds the device. The kernel frees the name when the
// last descriptor of the socket closes, so the lock ends with the process that holds it, whatever
// ends that process (SIGKILL included), and no reboot or crash can leave a stale lock behind.
// /run, /tmp and the like are not needed: they may be missing or read-only on the target.
//
// Its scope is the network namespace: runs in different network namespaces do not see each other.
#ifndef COHPROBE_BASE_RUN_LOCK_H
#define COHPROBE_BASE_RUN_LOCK_H

#include <stdint.h>

namespace cohprobe {

// The abstract name, without its leading zero byte.
constexpr char kRunLockName[] = "cohprobe-device-lock";

// Takes the device for this process, before anything of it is changed. When another run holds it,
// or the lock cannot be had at all, reports so with the given unit and tag and returns -1; nothing
// more is held then. Calls do not nest: a run that holds the device calls the internal sweep, not
// an entry that takes the device again. A second call while this process holds the device is
// refused like another process's run (the same report, -1), and the lock already held stays.
int32_t run_lock_acquire(const char *unit, const char *tag);

// Gives the device back; without the lock held it does nothing.
void run_lock_release();

// In a process just forked by a run, which must not hold the device (a pair process): drops the
// inherited descriptor, so that the lock ends with the run and not with this process. The run's
// own lock stays. A child that is to go on holding the device after the run has ended (one that
// puts the device back) keeps the descriptor simply by not calling this.
void run_lock_close_in_child();

} // namespace cohprobe

#endif

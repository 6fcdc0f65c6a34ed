// The device lock: one run at a time may change the device's settings. It is held two ways for
// as long as the run holds the device: an abstract Unix socket name, and an flock on a file in the
// state directory (COHPROBE_STATE_DIR, base/state_dir.h). The kernel ends both when the last
// descriptor closes, so the lock ends with the process that holds it, whatever ends that process
// (SIGKILL included), and no reboot or crash can leave a stale lock behind: the file outlives its
// holder, its lock does not.
//
// The name's scope is the network namespace, the file's is the state directory: runs in different
// network namespaces that share the directory (as `unshare -n` and `ip netns exec` share /run) see
// each other through the file. A run that cannot make or open the directory is refused.
#ifndef COHPROBE_BASE_RUN_LOCK_H
#define COHPROBE_BASE_RUN_LOCK_H

#include <stdint.h>

namespace cohprobe {

// The abstract name, without its leading zero byte.
constexpr char kRunLockName[] = "cohprobe-device-lock";
// The lock file, in the state directory. The directory must be the running user's, closed to
// every other user (made with mode 0700 when missing); the file is opened without following a link.
constexpr char kRunLockFile[] = "device.lock";

// Takes the device for this process, before anything of it is changed. When another run holds it
// (either way), or the lock cannot be had at all, reports so with the given unit and tag and
// returns -1; nothing more is held then. Calls do not nest: a run that holds the device calls the
// internal sweep, not an entry that takes the device again. A second call while this process holds the device is
// refused like another process's run (the same report, -1), and the lock already held stays.
int32_t run_lock_acquire(const char *unit, const char *tag);

// Gives the device back; without the lock held it does nothing.
void run_lock_release();

// In a process just forked by a run, which must not hold the device (a pair process): drops the
// inherited descriptors, so that the lock ends with the run and not with this process. The run's
// own lock stays. A child that is to go on holding the device after the run has ended (one that
// puts the device back) keeps the descriptors simply by not calling this.
void run_lock_close_in_child();

} // namespace cohprobe

#endif

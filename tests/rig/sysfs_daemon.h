// The FUSE daemon that serves the emulated device at the mount point. It runs as a child process
// of the runner in the runner's private mount namespace, in a session of its own and deaf to
// SIGINT, SIGTERM and SIGHUP, so that a test's signals never take the device away under it.
#ifndef RIG_SYSFS_DAEMON_H
#define RIG_SYSFS_DAEMON_H

#include "emulated_sysfs.h"

#include <sys/types.h>

#include <string>

namespace rig {

struct DaemonSettings {
    std::string mount_point; // where the device is mounted, "/sys"
    std::string journal_path;
    std::string nonce;
};

// Forks the daemon and returns its pid once the device is mounted; throws std::runtime_error
// when the daemon could not mount it.
pid_t start_sysfs_daemon(Fixture fixture, const DaemonSettings &settings);

// Unmounts the device and waits for the daemon; throws std::runtime_error if the daemon had
// failed or does not end.
void stop_sysfs_daemon(pid_t daemon, const std::string &mount_point);

} // namespace rig

#endif

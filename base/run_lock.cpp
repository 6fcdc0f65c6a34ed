// The device lock, held two ways at once. The socket is never listened on or connected: its bound
// name alone is one hold, and bind() answers EADDRINUSE while any process still holds a descriptor
// of it. The name is scoped by the network namespace, so a run in a namespace of its own (a
// container with the device's /sys, `ip netns exec`, `unshare -n`) would not see it: the second
// hold, an flock on a file in the state directory, is seen by every run that shares that
// directory. Both end with the last descriptor, so both end with their holder.
#include "base/run_lock.h"

#include "base/state_dir.h"
#include "cohprobe_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace cohprobe {
namespace {

constexpr int kNoLock = -1;
constexpr mode_t kLockFileMode = 0600;

// Close-on-exec, both: a host that runs another program while it holds the device does not hand
// the lock on to it.
int g_lock_fd = kNoLock;
int g_lock_file_fd = kNoLock;

enum class take_result { taken, held_elsewhere, failed, unsafe_directory };

take_result bind_lock_name(int *fd_out, int *error)
{
    // A second call while this process holds the device needs no check of its own: the name is
    // bound to the socket held, so the kernel refuses the new bind as it would another process's.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return take_result::failed;
    }
    struct sockaddr_un address;
    (void)memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    static_assert(sizeof(kRunLockName) < sizeof(address.sun_path), "the name fits behind the zero byte");
    // sun_path[0] stays 0: an abstract name, which exists in no file system. Its length is part
    // of the name, so the terminating zero is left out.
    (void)memcpy(&address.sun_path[1], kRunLockName, sizeof(kRunLockName) - 1);
    const auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sizeof(kRunLockName));
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&address), length) != 0) {
        *error = errno;
        (void)close(fd);
        return *error == EADDRINUSE ? take_result::held_elsewhere : take_result::failed;
    }
    *fd_out = fd;
    return take_result::taken;
}

take_result lock_state_file(int *fd_out, int *error)
{
    int dir = -1;
    switch (open_state_dir(&dir, error)) {
    case state_dir_status::opened:
        break;
    case state_dir_status::untrusted:
        return take_result::unsafe_directory;
    case state_dir_status::failed:
        return take_result::failed;
    }
    int fd = openat(dir, kRunLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode);
    *error = errno;
    (void)close(dir);
    if (fd < 0) {
        return *error == ELOOP ? take_result::unsafe_directory : take_result::failed;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        (void)close(fd);
        return take_result::unsafe_directory;
    }
    // The lock belongs to the open file description: a forked child that keeps the descriptor
    // (the guardian) keeps the lock, and it ends when the last such descriptor closes.
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        *error = errno;
        (void)close(fd);
        return *error == EWOULDBLOCK ? take_result::held_elsewhere : take_result::failed;
    }
    *fd_out = fd;
    return take_result::taken;
}

void close_held(int *fd)
{
    if (*fd != kNoLock) {
        (void)close(*fd);
    }
    *fd = kNoLock;
}

} // namespace

int32_t run_lock_acquire(const char *unit, const char *tag)
{
    int name_fd = kNoLock;
    int file_fd = kNoLock;
    int error = 0;
    take_result result = bind_lock_name(&name_fd, &error);
    // A second call while this process holds the device stops here too: the name is its own.
    if (result == take_result::taken) {
        result = lock_state_file(&file_fd, &error);
        if (result != take_result::taken) {
            close_held(&name_fd);
        }
    }
    switch (result) {
    case take_result::taken:
        g_lock_fd = name_fd;
        g_lock_file_fd = file_fd;
        return 0;
    case take_result::held_elsewhere:
        COHPROBE_REPORT_UNIT(unit, tag, "another run holds the device, not started\n");
        break;
    case take_result::unsafe_directory:
        COHPROBE_REPORT_UNIT(unit, tag,
                             "cannot take the device lock: %s must be a directory of this user that no other "
                             "user may enter, holding a plain file %s, not started\n",
                             COHPROBE_STATE_DIR, kRunLockFile);
        break;
    case take_result::failed:
        COHPROBE_REPORT_UNIT(unit, tag, "cannot take the device lock, errno: %d, not started\n", error);
        break;
    }
    return -1;
}

void run_lock_release()
{
    close_held(&g_lock_fd);
    close_held(&g_lock_file_fd);
}

void run_lock_close_in_child()
{
    // The run's own lock stays: the file lock is the open file description's, which the run's
    // descriptor still refers to.
    close_held(&g_lock_fd);
    close_held(&g_lock_file_fd);
}

} // namespace cohprobe

// The device lock. The socket is never listened on or connected: its bound name alone is the
// lock, and bind() answers EADDRINUSE while any process still holds a descriptor of it.
#include "base/run_lock.h"

#include "cohprobe_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace cohprobe {
namespace {

constexpr int kNoLock = -1;

// Close-on-exec: a host that runs another program while it holds the device does not hand the
// lock on to it.
int g_lock_fd = kNoLock;

} // namespace

int32_t run_lock_acquire(const char *unit, const char *tag)
{
    // A second call while this process holds the device needs no check of its own: the name is
    // bound to the socket held, so the kernel refuses the new bind as it would another process's.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int error = errno;
        COHPROBE_REPORT_UNIT(unit, tag, "cannot take the device lock, errno: %d, not started\n", error);
        return -1;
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
        int error = errno;
        (void)close(fd);
        if (error == EADDRINUSE) {
            COHPROBE_REPORT_UNIT(unit, tag, "another run holds the device, not started\n");
        } else {
            COHPROBE_REPORT_UNIT(unit, tag, "cannot take the device lock, errno: %d, not started\n", error);
        }
        return -1;
    }
    g_lock_fd = fd;
    return 0;
}

void run_lock_release()
{
    if (g_lock_fd == kNoLock) {
        return;
    }
    (void)close(g_lock_fd);
    g_lock_fd = kNoLock;
}

void run_lock_close_in_child()
{
    if (g_lock_fd != kNoLock) {
        (void)close(g_lock_fd);
    }
    g_lock_fd = kNoLock;
}

} // namespace cohprobe

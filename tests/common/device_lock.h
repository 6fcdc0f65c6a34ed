// The device lock as a test sees it from outside the code that holds it.
#ifndef COHPROBE_TESTS_COMMON_DEVICE_LOCK_H
#define COHPROBE_TESTS_COMMON_DEVICE_LOCK_H

#include "base/run_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace cohprobe_test {

// Whether no socket holds the device lock: the test binds its name itself and lets go at once.
inline bool device_lock_free()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(&address.sun_path[1], cohprobe::kRunLockName, sizeof(cohprobe::kRunLockName) - 1);
    auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sizeof(cohprobe::kRunLockName));
    bool bound = bind(fd, reinterpret_cast<const struct sockaddr *>(&address), length) == 0;
    (void)close(fd);
    return bound;
}

} // namespace cohprobe_test

#endif

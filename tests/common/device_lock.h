// The device lock as a test sees it from outside the code that holds it.
#ifndef COHPROBE_TESTS_COMMON_DEVICE_LOCK_H
#define COHPROBE_TESTS_COMMON_DEVICE_LOCK_H

#include "base/run_lock.h"
#include "base/state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace cohprobe_test {

// The lock file as the library names it.
inline std::string device_lock_file()
{
    return std::string(COHPROBE_STATE_DIR) + "/" + cohprobe::kRunLockFile;
}

// Whether no socket holds the lock's name: the test binds it itself and lets go at once.
inline bool device_lock_name_free()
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

// Whether no process holds the lock file's flock (a file never made is free): the test takes
// the lock itself, through a descriptor of its own, and lets go at once.
inline bool device_lock_file_free()
{
    int fd = open(device_lock_file().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT;
    }
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    (void)close(fd);
    return locked;
}

// Whether nothing holds the device lock, either way.
inline bool device_lock_free()
{
    return device_lock_name_free() && device_lock_file_free();
}

} // namespace cohprobe_test

#endif

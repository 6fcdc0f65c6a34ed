// Guarded access to kernel pseudo-files: one canonicalisation, one open, at most one read or
// write, one close. Nothing is cached, so a value written is what the next read sees.
#include "base/node.h"

#include "base/path_size.h"

#include "cohprobe.h"
#include "cohprobe_log.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char log_unit[] = "node";
// Longest path accepted; also the size of the canonical path buffer that realpath fills.
constexpr size_t kMaxPathLength = cohprobe::kNodePathSize;
static_assert(kMaxPathLength >= PATH_MAX, "realpath writes up to PATH_MAX bytes");

// Canonicalises path into canonical; a path that does not exist fails here, before any open, so
// a missing node is always reported as an invalid path.
bool canonicalise(const char *tag, const char *path, char (&canonical)[kMaxPathLength], int *error = nullptr)
{
    int failure = 0;
    if (strnlen(path, kMaxPathLength + 1) > kMaxPathLength) {
        failure = ENAMETOOLONG;
    } else if (realpath(path, canonical) == nullptr) {
        failure = errno;
    }
    if (failure != 0) {
        COHPROBE_REPORT(tag, "invalid file path:%s\n", path);
        if (error != nullptr) {
            *error = failure;
        }
        return false;
    }
    return true;
}

int open_node(const char *tag, const char *path, const char *canonical, int flags, int *error = nullptr)
{
    int fd = open(canonical, flags | O_CLOEXEC);
    if (fd < 0) {
        int open_errno = errno;
        COHPROBE_REPORT(tag, "node %s open fail errno %d\n", path, open_errno);
        if (error != nullptr) {
            *error = open_errno;
        }
    }
    return fd;
}

} // namespace

extern "C" bool is_node_existed(const char *path)
{
    char canonical[kMaxPathLength] = {};
    if (path == nullptr) {
        COHPROBE_REPORT("is_node_existed", "invalid param\n");
        return false;
    }
    if (!canonicalise("is_node_existed", path, canonical)) {
        return false;
    }
    return access(canonical, F_OK) == 0;
}

int cohprobe::write_node_error(const char *path, const void *data, int32_t count)
{
    char canonical[kMaxPathLength] = {};
    if (path == nullptr || data == nullptr) {
        COHPROBE_REPORT("write_node", "invalid param\n");
        return EINVAL;
    }
    int error = 0;
    if (!canonicalise("write_node", path, canonical, &error)) {
        return error;
    }
    // No O_CREAT and no O_TRUNC: a sysfs store takes the bytes of one write as the new value.
    int fd = open_node("write_node", path, canonical, O_WRONLY, &error);
    if (fd < 0) {
        return error;
    }
    ssize_t written = write(fd, data, static_cast<size_t>(static_cast<ssize_t>(count)));
    int write_errno = errno;
    (void)close(fd);
    // A negative count makes write fail with -1, which must not pass for "all bytes written".
    if (written < 0) {
        return write_errno;
    }
    return written == count ? 0 : EIO;
}

extern "C" int32_t write_node(const char *path, const void *data, int32_t count)
{
    return cohprobe::write_node_error(path, data, count) == 0 ? 0 : -1;
}

extern "C" int32_t write_str_to_node(const char *path, const char *text)
{
    if (path == nullptr || text == nullptr) {
        COHPROBE_REPORT("write_str_to_node", "invalid param\n");
        return -1;
    }
    return write_node(path, text, static_cast<int32_t>(strlen(text))) == 0 ? 0 : -1;
}

int cohprobe::read_node_error(const char *path, void *buf, int32_t count, int32_t &bytes)
{
    char canonical[kMaxPathLength] = {};
    bytes = -1;
    if (path == nullptr || buf == nullptr) {
        COHPROBE_REPORT("read_node", "invalid param\n");
        return EINVAL;
    }
    int error = 0;
    if (!canonicalise("read_node", path, canonical, &error)) {
        return error;
    }
    int fd = open_node("read_node", path, canonical, O_RDONLY, &error);
    if (fd < 0) {
        return error;
    }
    // A sysfs attribute is produced whole on its first read, so one read is the whole value.
    ssize_t result = read(fd, buf, static_cast<size_t>(static_cast<ssize_t>(count)));
    int read_errno = errno;
    if (result < 0) {
        COHPROBE_REPORT("read_node", "node %s read fail err %d\n", path, static_cast<int>(result));
    }
    (void)close(fd);
    if (result < 0) {
        // A negative count makes read fail with EINVAL, as it does for the export.
        return read_errno != 0 ? read_errno : EIO;
    }
    bytes = static_cast<int32_t>(result);
    return 0;
}

extern "C" int32_t read_node(const char *path, void *buf, int32_t count)
{
    int32_t bytes = -1;
    (void)cohprobe::read_node_error(path, buf, count, bytes);
    return bytes;
}

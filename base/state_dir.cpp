// The one check by which the device lock and the record of changes trust their directory.
#include "base/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cohprobe {
namespace {

// Only its own user may reach into it.
constexpr mode_t kStateDirMode = 0700;
constexpr mode_t kOthersBits = 0077;

} // namespace

state_dir_status open_state_dir(int *dir_fd, int *error)
{
    if (mkdir(COHPROBE_STATE_DIR, kStateDirMode) == 0) {
        // The mode given to mkdir is narrowed by the umask; the directory's is exactly 0700.
        if (chmod(COHPROBE_STATE_DIR, kStateDirMode) != 0) {
            *error = errno;
            return state_dir_status::failed;
        }
    } else if (errno != EEXIST) {
        *error = errno;
        return state_dir_status::failed;
    }
    int dir = open(COHPROBE_STATE_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        *error = errno;
        // A link where the directory should be: O_NOFOLLOW | O_DIRECTORY answers ELOOP or ENOTDIR.
        return *error == ELOOP || *error == ENOTDIR ? state_dir_status::untrusted : state_dir_status::failed;
    }
    struct stat st = {};
    if (fstat(dir, &st) != 0) {
        *error = errno;
        (void)close(dir);
        return state_dir_status::failed;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & kOthersBits) != 0) {
        (void)close(dir);
        *error = EPERM;
        return state_dir_status::untrusted;
    }
    *dir_fd = dir;
    return state_dir_status::opened;
}

} // namespace cohprobe

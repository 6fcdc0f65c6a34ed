// Where the library keeps what must outlive a run: the record of the nodes a run changed, and the
// file of the device lock. A build for a device without /run sets another directory.
#ifndef COHPROBE_BASE_STATE_DIR_H
#define COHPROBE_BASE_STATE_DIR_H

#ifndef COHPROBE_STATE_DIR
#define COHPROBE_STATE_DIR "/run/cohprobe"
#endif

namespace cohprobe {

enum class state_dir_status {
    opened,
    // a call failed: its errno is given
    failed,
    // a link in the directory's place, not a directory, another user's, or open to other users
    untrusted,
};

// The state directory, made (mode exactly 0700) if missing, opened without following a link in
// its place: *dir_fd then holds it, close-on-exec. What it holds steers the next run (a lock file
// that keeps every run out, a record of changes that the next run writes back), so a directory
// that another user owns or that others may enter could hold files of theirs: it is refused, never
// repaired, since it is not ours to change. *error is the errno of a failed call.
state_dir_status open_state_dir(int *dir_fd, int *error);

} // namespace cohprobe

#endif

// Serves an EmulatedSysfs as a FUSE file system from a forked child process. Callbacks pass each
// request to the device object, which travels as FUSE's private data, or refuse it outright; the
// loop handles one request at a time. Starting blocks until the child reports over a pipe that the
// mount is in place, so the caller can use the mount point at once. Stopping works the other way
// round: the unmount ends the child's loop, and the child is then reaped. Each successful start
// therefore needs exactly one reaping, here or by the caller.
#define FUSE_USE_VERSION 31
#include "sysfs_daemon.h"

#include <fuse.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace rig {
namespace {

// Valid only inside a FUSE callback, where the context is set. The pointer is the one that
// daemon_main() hands to fuse_new().
EmulatedSysfs &device()
{
    return *static_cast<EmulatedSysfs *>(fuse_get_context()->private_data);
}

// FUSE names the requesting thread; the journal names the process, which is what a test
// compares with getpid() or a child's pid.
pid_t process_of(pid_t thread)
{
    // The Tgid line of the status file holds the process number: for thread 1207 of process 1200
    // it yields 1200. If the thread has already gone, its own number is used as the best answer
    // left.
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(thread));
    FILE *status = fopen(path, "re");
    if (status == nullptr) {
        return thread;
    }
    pid_t process = thread;
    char line[256];
    while (fgets(line, sizeof(line), status) != nullptr) {
        int value = 0;
        if (sscanf(line, "Tgid: %d", &value) == 1) {
            process = value;
            break;
        }
    }
    (void)fclose(status);
    return process;
}

void *on_init(fuse_conn_info *, fuse_config *config)
{
    // Every read and write reaches the device: no attribute, name or negative-lookup caching and
    // no page cache, so a read after a write is never stale and a short write stays short.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->auto_cache = 0;
    config->hard_remove = 1;
    // FUSE takes this return value as the new private data; returning null would leave device()
    // without its object.
    return fuse_get_context()->private_data;
}

int on_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    return device().getattr(path, st);
}

int on_readlink(const char *path, char *buffer, size_t size)
{
    std::string target;
    if (int error = device().readlink(path, &target); error != 0) {
        return error;
    }
    // Without this check, size - 1 would wrap round to a huge number.
    if (size == 0) {
        return -EINVAL;
    }
    // FUSE expects a terminated string and a result of 0, not a length. An overlong target is cut:
    // ten characters into a buffer of 8 leave seven and the terminator.
    size_t count = std::min(size - 1, target.size());
    memcpy(buffer, target.data(), count);
    buffer[count] = '\0';
    return 0;
}

int on_open(const char *path, fuse_file_info *file)
{
    int result = device().open(path, file->flags);
    if (result == 0) {
        file->direct_io = 1;
        file->keep_cache = 0;
    }
    return result;
}

int on_read(const char *path, char *buffer, size_t size, off_t offset, fuse_file_info *)
{
    return device().read(path, buffer, size, offset);
}

int on_write(const char *path, const char *buffer, size_t size, off_t, fuse_file_info *)
{
    // The offset is dropped, so the device sees each write as a value of its own. The text is
    // passed with its length because the buffer has no terminator.
    return device().write(path, std::string_view(buffer, size), process_of(fuse_get_context()->pid));
}

int on_truncate(const char *path, off_t, fuse_file_info *)
{
    // The requested length is not passed on: the device learns only that a truncation was asked
    // for.
    return device().truncate(path);
}

int on_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    // Names are gathered first, so an error is returned before any entry has been filled in.
    // Offset 0 in each fill() call tells FUSE that the whole listing comes in one go.
    std::vector<std::string> names;
    if (int error = device().list(path, &names); error != 0) {
        return error;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string &name : names) {
        fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

// sysfs has no way to create or remove nodes from user space: the kernel answers EACCES for a
// create in a directory without a create method and EPERM for the rest.
int on_create(const char *, mode_t, fuse_file_info *)
{
    return -EACCES;
}

int refuse_path(const char *)
{
    return -EPERM;
}

int refuse_mkdir(const char *, mode_t)
{
    return -EPERM;
}

int refuse_mknod(const char *, mode_t, dev_t)
{
    return -EPERM;
}

int refuse_pair(const char *, const char *)
{
    return -EPERM;
}

int refuse_rename(const char *, const char *, unsigned int)
{
    return -EPERM;
}

fuse_operations make_operations()
{
    // Zero-initialised, so operations not set below stay null and FUSE answers them without
    // calling into this code.
    fuse_operations operations{};
    operations.init = on_init;
    operations.getattr = on_getattr;
    operations.readlink = on_readlink;
    operations.open = on_open;
    operations.read = on_read;
    operations.write = on_write;
    operations.truncate = on_truncate;
    operations.readdir = on_readdir;
    operations.create = on_create;
    operations.mknod = refuse_mknod;
    operations.mkdir = refuse_mkdir;
    operations.unlink = refuse_path;
    operations.rmdir = refuse_path;
    operations.symlink = refuse_pair;
    operations.link = refuse_pair;
    operations.rename = refuse_rename;
    return operations;
}

void become_daemon()
{
    (void)setsid();
    (void)prctl(PR_SET_NAME, "rig-sysfs");
    // Outlive nothing: a runner that is killed takes the device with it.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The runner blocks signals before it forks, and the child inherits that mask.
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    // The daemon must keep serving while an interrupted command winds down; its regular end is the
    // unmount, not a signal.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
        (void)signal(sig, SIG_IGN);
    }
    // Only input and output are redirected. Standard error stays open because the messages of
    // daemon_main() go there.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        (void)dup2(null, STDIN_FILENO);
        (void)dup2(null, STDOUT_FILENO);
        (void)close(null);
    }
}

// Runs in the child and returns its exit status. The device and the operations table are locals
// that outlive the session, which holds pointers to them until it is destroyed.
int daemon_main(Fixture fixture, const DaemonSettings &settings, int journal_fd, int ready_fd)
{
    become_daemon();
    EmulatedSysfs emulated(std::move(fixture), settings.nonce, journal_fd, settings.mount_point);
    fuse_operations operations = make_operations();

    // allow_other: a test may drop its privileges; default_permissions: then the mode bits count,
    // as they do on sysfs.
    char program[] = "rig-sysfs";
    // Writable arrays rather than literals, because argv takes pointers to non-const characters.
    char option_flag[] = "-o";
    char options[] = "allow_other,default_permissions,fsname=rig-sysfs,subtype=rig";
    char *argv[] = {program, option_flag, options, nullptr};
    // The count covers the three strings and not the terminating null.
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse *session = fuse_new(&args, &operations, sizeof(operations), &emulated);
    if (session == nullptr) {
        fprintf(stderr, "rig: cannot create the FUSE session\n");
        return 1;
    }
    if (fuse_mount(session, settings.mount_point.c_str()) != 0) {
        fprintf(stderr, "rig: cannot mount the emulated sysfs at %s\n", settings.mount_point.c_str());
        fuse_destroy(session);
        return 1;
    }
    // Sent only after the mount has succeeded. Requests that arrive before the loop starts wait in
    // the kernel, so the runner may go on at once.
    char ready = 'R';
    if (write(ready_fd, &ready, 1) != 1) {
        fuse_unmount(session);
        fuse_destroy(session);
        return 1;
    }
    (void)close(ready_fd);
    // The loop ends when the runner unmounts the device.
    int result = fuse_loop(session);
    fuse_unmount(session);
    fuse_destroy(session);
    return result == 0 ? 0 : 1;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
    }
    return "stopped";
}

} // namespace

pid_t start_sysfs_daemon(Fixture fixture, const DaemonSettings &settings)
{
    // Opened before the fork, so a bad path is reported as an exception in the runner with its
    // cause. O_APPEND makes every write go to the current end of the file.
    int journal_fd = open(settings.journal_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (journal_fd < 0) {
        throw std::runtime_error("cannot open the journal " + settings.journal_path + ": " + strerror(errno));
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        (void)close(journal_fd);
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    }
    if (pid == 0) {
        (void)close(ready[0]);
        // Remains 1 when an exception is caught, so a failed daemon never looks like a clean exit.
        int code = 1;
        try {
            code = daemon_main(std::move(fixture), settings, journal_fd, ready[1]);
        } catch (const std::exception &failure) {
            fprintf(stderr, "rig: sysfs daemon: %s\n", failure.what());
        }
        // _exit() keeps the child from returning into the runner's code, where destructors would
        // remove the run's files.
        _exit(code);
    }
    (void)close(ready[1]);
    (void)close(journal_fd);
    char byte = 0;
    ssize_t got = 0;
    // The runner has closed its own write end, so a daemon that dies before reporting makes this
    // read return 0 instead of blocking forever.
    do {
        got = read(ready[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    (void)close(ready[0]);
    if (got != 1 || byte != 'R') {
        // The caller never gets the process number in this case, so the child has to be reaped
        // here, which also supplies the reason for the message.
        int status = 0;
        (void)waitpid(pid, &status, 0);
        throw std::runtime_error("the emulated sysfs could not be served: its daemon " + describe_status(status));
    }
    return pid;
}

// The daemon must be a child that has not been reaped yet; otherwise waitpid() fails and this
// throws.
void stop_sysfs_daemon(pid_t daemon, const std::string &mount_point)
{
    // MNT_DETACH removes the mount from the tree even while files on it are open. A failure is
    // only reported, since the wait below still ends by its deadline.
    if (umount2(mount_point.c_str(), MNT_DETACH) != 0) {
        fprintf(stderr, "rig: cannot unmount %s: %s\n", mount_point.c_str(), strerror(errno));
    }
    // The daemon sees its connection end once the last reference to the mount is gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    for (;;) {
        // Polls every 5 ms rather than blocking, so that the ten-second limit can be enforced.
        pid_t done = waitpid(daemon, &status, WNOHANG);
        if (done == daemon) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("cannot wait for the sysfs daemon: ") + strerror(errno));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            (void)kill(daemon, SIGKILL);
            (void)waitpid(daemon, &status, 0);
            throw std::runtime_error("the sysfs daemon did not end after the unmount");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A daemon that ended badly is an error even though it is gone, because the run's device may
    // not have worked properly.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the sysfs daemon " + describe_status(status));
    }
}

} // namespace rig

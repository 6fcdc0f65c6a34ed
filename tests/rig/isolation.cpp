#include "isolation.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace rig {
namespace {

constexpr long kFuseSuperMagic = 0x65735546;
constexpr long kTmpfsMagic = 0x01021994;

std::string system_error(const std::string &what)
{
    return what + ": " + strerror(errno);
}

void write_text_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(system_error("cannot open " + path));
    }
    ssize_t wrote = write(fd, text.data(), text.size());
    int error = errno;
    (void)close(fd);
    if (wrote != static_cast<ssize_t>(text.size())) {
        errno = error;
        throw std::runtime_error(system_error("cannot write " + path));
    }
}

void mount_or_throw(const char *source, const std::string &target, const char *type, unsigned long flags,
                    const char *data)
{
    if (mount(source, target.c_str(), type, flags, data) != 0) {
        const char *what = type != nullptr ? type : source != nullptr ? source : "(a change of flags)";
        throw std::runtime_error(system_error(std::string("cannot mount ") + what + " on " + target));
    }
}

constexpr char kAskMarker = 'M';
constexpr char kAskAbstractName = 'S';

// A socket bound to the abstract name, or -1 with errno set (EADDRINUSE: bound already).
int bind_abstract_name(const std::string &name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(&address.sun_path[1], name.data(), name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        int error = errno;
        (void)close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The witness's answers: 'P' present, 'A' absent, 'E' it cannot tell.
char look_at_marker(const char *marker_path)
{
    struct stat st {};
    if (lstat(marker_path, &st) == 0) {
        return 'P';
    }
    return errno == ENOENT || errno == ENOTDIR ? 'A' : 'E';
}

char look_for_abstract_name(const char *name)
{
    int fd = bind_abstract_name(name);
    if (fd >= 0) {
        (void)close(fd);
        return 'A';
    }
    return errno == EADDRINUSE ? 'P' : 'E';
}

struct DeviceNode {
    const char *name;
    unsigned int major_number;
    unsigned int minor_number;
};

constexpr DeviceNode kDevices[] = {
    {"null", 1, 3},
    {"zero", 1, 5},
    {"full", 1, 7},
    {"random", 1, 8},
    {"urandom", 1, 9},
    {"tty", 5, 0},
    {"ptmx", 5, 2},
    // So that a rig can run inside a rig, which its isolation check must then refuse.
    {"fuse", 10, 229},
};

// A node of the private /dev; where mknod is not allowed (a user namespace), the host's node is
// bound in its place.
void make_device(const std::string &dir, const DeviceNode &device)
{
    std::string path = dir + "/" + device.name;
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(device.major_number, device.minor_number)) == 0) {
        if (chmod(path.c_str(), 0666) != 0) {
            throw std::runtime_error(system_error("cannot chmod " + path));
        }
        return;
    }
    if (errno != EPERM) {
        throw std::runtime_error(system_error("cannot create " + path));
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw std::runtime_error(system_error("cannot create " + path));
    }
    (void)close(fd);
    mount_or_throw((std::string("/dev/") + device.name).c_str(), path, nullptr, MS_BIND, nullptr);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0) {
            (void)close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

Descriptor open_or_throw(const char *path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(system_error(std::string("cannot open ") + path));
    }
    return Descriptor(fd);
}

// Before anything is mounted: nothing done here may reach the host's mount table, so every mount
// of the new namespace stops propagating first.
void make_every_mount_private()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        return;
    }
    if (errno != EINVAL) {
        throw std::runtime_error(system_error("cannot make the mounts below / private"));
    }
    // EINVAL: / is no mount point, as in a chroot into a plain directory. The mount that holds
    // it lies above this root and cannot be named from here, and a bind mount of / onto itself
    // would itself propagate to the host while that mount is shared. Entering this same mount
    // namespace again puts root and working directory at the namespace's own root, where the
    // whole tree can be made private; then back into the chroot. The descriptors are opened
    // after the unshare, so they are this namespace's copies of the mounts, not the host's.
    Descriptor chroot_root = open_or_throw("/", O_PATH | O_DIRECTORY);
    Descriptor working_dir = open_or_throw(".", O_PATH | O_DIRECTORY);
    Descriptor own_namespace = open_or_throw("/proc/self/ns/mnt", O_RDONLY);
    if (setns(own_namespace.get(), CLONE_NEWNS) != 0) {
        throw std::runtime_error(system_error("/ is no mount point (a chroot?), and the mount namespace's own root "
                                              "cannot be reached to make its mounts private"));
    }
    mount_or_throw(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (fchdir(chroot_root.get()) != 0 || chroot(".") != 0 || fchdir(working_dir.get()) != 0) {
        throw std::runtime_error(system_error("cannot go back into the chroot"));
    }
}

} // namespace

OutsideWitness::OutsideWitness(pid_t pid, int request_fd, int answer_fd)
    : pid_(pid), request_fd_(request_fd), answer_fd_(answer_fd)
{
}

OutsideWitness::OutsideWitness(OutsideWitness &&other) noexcept
    : pid_(other.pid_), request_fd_(other.request_fd_), answer_fd_(other.answer_fd_)
{
    other.pid_ = -1;
    other.request_fd_ = -1;
    other.answer_fd_ = -1;
}

OutsideWitness::~OutsideWitness()
{
    dismiss();
    if (answer_fd_ >= 0) {
        (void)close(answer_fd_);
    }
}

OutsideWitness OutsideWitness::start()
{
    int request[2];
    int answer[2];
    if (pipe2(request, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) {
        throw std::runtime_error(system_error("pipe"));
    }
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(system_error("fork"));
    }
    if (pid == 0) {
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        (void)prctl(PR_SET_NAME, "rig-witness");
        (void)close(request[1]);
        (void)close(answer[0]);
        // One question at a time, each answered before the next is written: a read takes one
        // whole request. The rig ends the witness once it has no more questions.
        char request_text[4096];
        for (;;) {
            ssize_t got = read(request[0], request_text, sizeof(request_text) - 1);
            if (got <= 1) {
                _exit(0);
            }
            request_text[got] = '\0';
            char verdict = request_text[0] == kAskMarker         ? look_at_marker(request_text + 1)
                           : request_text[0] == kAskAbstractName ? look_for_abstract_name(request_text + 1)
                                                                 : 'E';
            if (write(answer[1], &verdict, 1) != 1) {
                _exit(1);
            }
        }
    }
    (void)close(request[0]);
    (void)close(answer[1]);
    return OutsideWitness(pid, request[1], answer[0]);
}

char OutsideWitness::ask(char kind, const std::string &subject)
{
    if (pid_ < 0) {
        throw std::runtime_error("the outside witness has been dismissed");
    }
    std::string request = kind + subject;
    if (write(request_fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error(system_error("cannot ask the outside witness"));
    }
    char verdict = 0;
    ssize_t got = 0;
    do {
        got = read(answer_fd_, &verdict, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1 || (verdict != 'A' && verdict != 'P')) {
        throw std::runtime_error("the outside witness could not look at " + subject);
    }
    return verdict;
}

bool OutsideWitness::sees_marker(const std::string &marker_path)
{
    return ask(kAskMarker, marker_path) == 'P';
}

bool OutsideWitness::sees_abstract_name(const std::string &name)
{
    return ask(kAskAbstractName, name) == 'P';
}

void OutsideWitness::dismiss()
{
    if (request_fd_ >= 0) {
        (void)close(request_fd_);
        request_fd_ = -1;
    }
    if (pid_ > 0) {
        // Closing the request pipe is not enough to end it: the processes forked since it
        // started (the sysfs daemon) hold a copy of the pipe's writing end. It holds nothing.
        (void)kill(pid_, SIGKILL);
        (void)waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

AbstractName::AbstractName(const std::string &name) : fd_(bind_abstract_name(name))
{
    if (fd_ < 0) {
        throw std::runtime_error(system_error("cannot bind the abstract socket name " + name));
    }
}

AbstractName::~AbstractName()
{
    (void)close(fd_);
}

void enter_private_namespaces()
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET) != 0) {
            throw std::runtime_error(system_error("cannot enter new mount, IPC and network namespaces"));
        }
    } else {
        // Best effort for an unprivileged run: become root of a user namespace of our own.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET) != 0) {
            throw std::runtime_error(system_error("not root, and cannot enter a user namespace"));
        }
        write_text_file("/proc/self/setgroups", "deny");
        write_text_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_text_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    make_every_mount_private();
}

void detach_mount(const std::string &path)
{
    if (umount2(path.c_str(), MNT_DETACH) != 0 && errno != EINVAL) {
        throw std::runtime_error(system_error("cannot detach the host's " + path));
    }
}

void make_private_dev(const std::string &staging)
{
    if (mkdir(staging.c_str(), 0755) != 0) {
        throw std::runtime_error(system_error("cannot create " + staging));
    }
    mount_or_throw("rig-dev", staging, "tmpfs", MS_NOSUID, "mode=0755,size=4m");
    for (const DeviceNode &device : kDevices) {
        make_device(staging, device);
    }
    const std::pair<const char *, const char *> links[] = {
        {"fd", "/proc/self/fd"},
        {"stdin", "/proc/self/fd/0"},
        {"stdout", "/proc/self/fd/1"},
        {"stderr", "/proc/self/fd/2"},
    };
    for (const auto &[name, target] : links) {
        if (symlink(target, (staging + "/" + name).c_str()) != 0) {
            throw std::runtime_error(system_error(std::string("cannot create /dev/") + name));
        }
    }
    std::string shm = staging + "/shm";
    if (mkdir(shm.c_str(), 01777) != 0) {
        throw std::runtime_error(system_error("cannot create " + shm));
    }
    mount_or_throw("rig-shm", shm, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    struct stat st {};
    if (stat("/dev/pts", &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string pts = staging + "/pts";
        if (mkdir(pts.c_str(), 0755) != 0) {
            throw std::runtime_error(system_error("cannot create " + pts));
        }
        mount_or_throw("/dev/pts", pts, nullptr, MS_BIND | MS_REC, nullptr);
    }
    detach_mount("/dev");
    mount_or_throw(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr);
    (void)rmdir(staging.c_str());
}

void make_private_run()
{
    struct stat st {};
    if (stat("/run", &st) != 0 && mkdir("/run", 0755) != 0) {
        throw std::runtime_error(system_error("cannot create /run"));
    }
    mount_or_throw("rig-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=4m");
    struct statfs fs {};
    if (statfs("/run", &fs) != 0 || fs.f_type != kTmpfsMagic) {
        throw std::runtime_error("isolation not proven: /run is not the rig's own tmpfs");
    }
}

void verify_inside(const std::string &mount_point, const std::string &marker_path, const std::string &nonce)
{
    struct statfs fs {};
    if (statfs(mount_point.c_str(), &fs) != 0) {
        throw std::runtime_error(system_error("cannot look at " + mount_point));
    }
    if (fs.f_type != kFuseSuperMagic) {
        throw std::runtime_error(mount_point + " is not the emulated sysfs inside the rig");
    }
    int fd = open(marker_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(system_error("cannot open " + marker_path + " inside the rig"));
    }
    char text[128] = {};
    ssize_t got = read(fd, text, sizeof(text) - 1);
    (void)close(fd);
    if (got < 0 || std::string(text, static_cast<size_t>(got)) != nonce + "\n") {
        throw std::runtime_error(marker_path + " inside the rig does not hold this run's nonce");
    }
}

} // namespace rig

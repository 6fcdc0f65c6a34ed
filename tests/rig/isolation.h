// The private world a test runs in: its own mount and IPC namespaces, the host's sysfs and /dev
// out of sight, a private /dev of device nodes, and the proofs that the emulated sysfs is what the
// test sees while the original mount namespace does not see it.
#ifndef RIG_ISOLATION_H
#define RIG_ISOLATION_H

#include <sys/types.h>

#include <string>

namespace rig {

// A child forked before the namespaces are entered, which stays in the original mount and
// network namespaces and looks at them when asked.
class OutsideWitness {
public:
    static OutsideWitness start();
    OutsideWitness(OutsideWitness &&other) noexcept;
    OutsideWitness(const OutsideWitness &) = delete;
    ~OutsideWitness();

    // True when the original mount namespace sees the marker path; throws when the witness
    // cannot answer.
    bool sees_marker(const std::string &marker_path);

    // True when the abstract Unix socket name (without its leading zero byte) is bound in the
    // original network namespace; throws when the witness cannot answer.
    bool sees_abstract_name(const std::string &name);

    // Lets the witness end; asking again after this throws.
    void dismiss();

private:
    OutsideWitness(pid_t pid, int request_fd, int answer_fd);
    char ask(char kind, const std::string &subject);

    pid_t pid_ = -1;
    int request_fd_ = -1;
    int answer_fd_ = -1;
};

// Enters new mount, IPC and network namespaces (with a user namespace too when not root) and
// makes every mount private before anything is mounted, so that nothing propagates back to the
// host. The network namespace scopes abstract Unix socket names, the device lock of cohprobe's
// runs among them: runs in two rigs at once do not see each other's lock.
void enter_private_namespaces();

// An abstract Unix socket name bound in this network namespace for as long as the object lives,
// for the witness to look for.
class AbstractName {
public:
    explicit AbstractName(const std::string &name);
    AbstractName(const AbstractName &) = delete;
    ~AbstractName();

private:
    int fd_ = -1;
};

// Takes a host mount out of this namespace's view, if something is mounted there.
void detach_mount(const std::string &path);

// Builds the private /dev in staging (a directory that must not exist yet) and moves it onto /dev.
void make_private_dev(const std::string &staging);

// Mounts an empty tmpfs on /run: the library keeps the record of a run's changes and the file of
// its device lock under /run, and programs running at once on their emulated devices must neither
// see each other's nor the host's.
void make_private_run();

// Checks that mount_point is the emulated sysfs of this run; throws saying what is wrong.
void verify_inside(const std::string &mount_point, const std::string &marker_path, const std::string &nonce);

} // namespace rig

#endif

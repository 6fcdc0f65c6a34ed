// The guardian process of a DVFS run's end.
//
// The guardian is forked from a process that may have threads of its own (a host program), so
// between its fork and its end it makes only async-signal-safe calls: no stdio, no directory
// streams, no realpath, no allocation. It therefore writes the nodes with plain open, write and
// close instead of the node operations, and its one line goes out through write(2), to standard
// output only: the platform log's client is not safe to call there.
#include "dvfs/end_guardian.h"

#include "base/signal_hold.h"
#include "base/stop_request.h"
#include "cohprobe.h"
#include "cohprobe_log.h"
#include "securec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace cohprobe {
namespace {

// What the run sends once it has made its own end.
constexpr char kDoneByte = 'd';
// What a kill by the command's name (killall cohprobe, pkill cohprobe) must not match: pkill takes
// its pattern anywhere in the name, so the command's name is no part of it. A kill of every pid
// of the run (pkill -f, which matches the command line, still the run's) takes it along.
constexpr char kGuardianName[] = "dvfs-guardian";
static_assert(sizeof(kGuardianName) <= 16, "a process name has at most 15 characters");
// A guardian told that the run made its end answers within one poll of its channel; one that does
// not is stopped or hung, and would otherwise keep the run, and the device lock, for ever.
constexpr int kDismissBoundMs = 2000;
constexpr int kDismissPollMs = 10;

// How often the guardian also asks whether its parent is still the run: a process forked by
// another thread of the host keeps a copy of the run's end of the channel until it execs or ends,
// and then the channel alone would not tell.
constexpr int kParentCheckMs = 250;
// How long the guardian's line may wait for a standard output that nobody reads.
constexpr unsigned kReportWriteBoundS = 5;
constexpr size_t kReportLineSize = 384;

// The line of a guardian that had to put the device back: its start is made before the fork,
// the counts are added after the writes.
struct report_line {
    char text[kReportLineSize];
    size_t length;
};

void append_text(report_line &line, const char *text)
{
    for (; *text != '\0' && line.length < sizeof(line.text); ++text) {
        line.text[line.length++] = *text;
    }
}

void append_count(report_line &line, size_t value)
{
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && line.length < sizeof(line.text)) {
        line.text[line.length++] = digits[--count];
    }
}

void sleep_ms(int ms)
{
    struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// True when the done byte is waiting on the channel; false when the channel is empty or closed.
bool done_received(int done_fd, int timeout_ms, bool *closed)
{
    struct pollfd ready = {done_fd, POLLIN, 0};
    int got = poll(&ready, 1, timeout_ms);
    if (got < 0) {
        if (errno != EINTR) {
            sleep_ms(timeout_ms);
        }
        return false;
    }
    if (got == 0) {
        return false;
    }
    char byte = 0;
    ssize_t read_count = read(done_fd, &byte, 1);
    if (read_count == 1) {
        return byte == kDoneByte;
    }
    *closed = read_count == 0 || (errno != EINTR && errno != EAGAIN);
    return false;
}

// Waits for the run to end; true when it ended without having made its own end.
bool run_died_unfinished(int done_fd, pid_t run)
{
    for (;;) {
        bool closed = false;
        if (done_received(done_fd, kParentCheckMs, &closed)) {
            return false;
        }
        if (closed) {
            return true;
        }
        if (getppid() != run) {
            // Reparented: the run is gone. It may have sent its byte just before.
            return !done_received(done_fd, 0, &closed);
        }
    }
}

// Writes a line whole, or as much of it as standard output takes.
void write_line(const report_line &line)
{
    for (size_t at = 0; at < line.length;) {
        ssize_t written = write(STDOUT_FILENO, line.text + at, line.length - at);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        at += static_cast<size_t>(written);
    }
}

// One line for each write the kernel refused, with the words of the run's own end for it.
void report_refused(const write_plan &plan, const int (&error)[kPlanSteps])
{
    for (size_t i = 0; i < plan.count; ++i) {
        if (error[i] == 0) {
            continue;
        }
        report_line line = {};
        append_text(line, "[L2Cache][E][dvfs_guardian][");
        append_count(line, __LINE__);
        append_text(line, "]write of ");
        append_text(line, plan.step[i].text);
        append_text(line, " to ");
        append_text(line, plan.step[i].path);
        append_text(line, " refused, errno ");
        append_count(line, static_cast<size_t>(error[i]));
        append_text(line, "; once the cluster is back, run cohprobe 1 0 0 0\n");
        write_line(line);
    }
}

// The line goes out once the device is back. Standard output is often a pipe whose reader a group
// kill took along (EPIPE, and SIGPIPE is ignored) or one nobody reads any more: the default
// action of an alarm bounds the wait for it.
void report(report_line &line, size_t made, size_t planned)
{
    append_count(line, made);
    append_text(line, " of ");
    append_count(line, planned);
    append_text(line, " end writes\n");
    // Set to be ignored first: that discards a SIGALRM somebody sent while it was held, which
    // would otherwise end the guardian the moment it is let through, before its line.
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_IGN;
    (void)sigemptyset(&by_default.sa_mask);
    (void)sigaction(SIGALRM, &by_default, nullptr);
    by_default.sa_handler = SIG_DFL;
    (void)sigaction(SIGALRM, &by_default, nullptr);
    sigset_t alarm_only;
    (void)sigemptyset(&alarm_only);
    (void)sigaddset(&alarm_only, SIGALRM);
    (void)sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
    (void)alarm(kReportWriteBoundS);
    write_line(line);
}

// The guardian itself, from its fork on. Every signal is held, as it was over the fork, so that
// no handler of the host's or the run's ever runs here; only SIGKILL ends it early. Descriptors it
// inherited stay open: one of them may be what keeps other runs off the device while it writes.
[[noreturn]] void guard(const write_plan &plan, const char *record_path, int done_fd, pid_t run, report_line &line)
{
    // Out of the run's process group and session: a kill of the group, or a hang-up of its
    // terminal, does not take the guardian along.
    (void)setsid();
    (void)prctl(PR_SET_NAME, kGuardianName, 0, 0, 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    (void)sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, nullptr);
    if (!run_died_unfinished(done_fd, run)) {
        _exit(0);
    }
    int error[kPlanSteps] = {};
    size_t made = make_plan_writes(plan, error);
    // The device is back as the record says: the next run has nothing left to put back. A write
    // the kernel refused leaves the record for the next run to try again.
    bool refused = false;
    for (size_t i = 0; i < plan.count; ++i) {
        refused = refused || error[i] != 0;
    }
    if (record_path != nullptr && !refused) {
        (void)unlink(record_path);
    }
    report(line, made, planned_writes(plan));
    report_refused(plan, error);
    _exit(1);
}

} // namespace

size_t make_plan_writes(const write_plan &plan, int (&error)[kPlanSteps])
{
    size_t made = 0;
    for (size_t i = 0; i < plan.count; ++i) {
        const plan_step &step = plan.step[i];
        error[i] = 0;
        if (step.is_directory_check) {
            int directory = open(step.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // The run's end gives up at a cluster whose frequency directory is gone, and the
            // restore of the clusters is the last part of the plan.
            if (directory < 0) {
                break;
            }
            (void)close(directory);
            continue;
        }
        // No O_CREAT and no O_TRUNC: a sysfs store takes the bytes of one write as the new value.
        int node = open(step.path, O_WRONLY | O_CLOEXEC);
        if (node < 0) {
            error[i] = errno == ENOENT || errno == ENOTDIR ? 0 : errno;
            continue;
        }
        ssize_t written = write(node, step.text, step.text_length);
        int write_errno = written < 0 ? errno : EIO;
        (void)close(node);
        if (written == static_cast<ssize_t>(step.text_length)) {
            ++made;
        } else {
            error[i] = write_errno;
        }
    }
    return made;
}

int32_t start_end_guardian(const char *log_unit, const write_plan &plan, const char *record_path,
                           end_guardian &guardian)
{
    guardian = {};
    if (plan.count == 0) {
        return 0;
    }
    const pid_t run = getpid();
    report_line line = {};
    int ret = snprintf_s(line.text, sizeof(line.text), sizeof(line.text) - 1,
                         COHPROBE_LOG_PREFIX "run %d ended before its restore, the guardian made ", "dvfs_guardian",
                         __LINE__, static_cast<int>(run));
    if (ret < 0) {
        COHPROBE_REPORT_UNIT(log_unit, "dvfs_guardian", "snprintf err = %d\n", ret);
        return -1;
    }
    line.length = static_cast<size_t>(ret);
    // A socket rather than a pipe: the done byte is sent with MSG_NOSIGNAL, so a guardian that is
    // gone already cannot end the run by SIGPIPE.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        int socket_errno = errno;
        COHPROBE_REPORT_UNIT(log_unit, "dvfs_guardian", "no guardian for the run's end, errno %d\n", socket_errno);
        return -1;
    }
    // Every number, the C library's own signals included: the guardian keeps the mask it is
    // forked with.
    kernel_signal_mask previous;
    hold_every_signal_number(&previous);
    pid_t pid = fork();
    if (pid == 0) {
        (void)close(channel[1]);
        guard(plan, record_path, channel[0], run, line);
    }
    int fork_errno = errno;
    restore_every_signal_number(&previous);
    (void)close(channel[0]);
    if (pid < 0) {
        (void)close(channel[1]);
        COHPROBE_REPORT_UNIT(log_unit, "dvfs_guardian", "no guardian for the run's end, errno %d\n", fork_errno);
        return -1;
    }
    guardian.pid = pid;
    guardian.done_fd = channel[1];
    guardian.log_unit = log_unit;
    // Its end of the channel closes only when it ends; until its dismissal that stops the run.
    stop_request_watch(channel[1]);
    return 0;
}

// The guardian is this process's own unreaped child, so its pid cannot have gone to another process.
void dismiss_end_guardian(end_guardian &guardian)
{
    if (guardian.pid <= 0) {
        return;
    }
    stop_request_unwatch();
    if (stop_request_watch_ended()) {
        COHPROBE_REPORT_UNIT(guardian.log_unit, "dvfs_guardian",
                             "guardian %d ended before the run's own end, the run put the device back itself and "
                             "fails\n",
                             static_cast<int>(guardian.pid));
    }
    const char done = kDoneByte;
    while (send(guardian.done_fd, &done, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    (void)close(guardian.done_fd);
    for (int waited_ms = 0;; waited_ms += kDismissPollMs) {
        pid_t got = waitpid(guardian.pid, nullptr, WNOHANG);
        if (got == guardian.pid || (got < 0 && errno != EINTR)) {
            break;
        }
        if (waited_ms >= kDismissBoundMs) {
            (void)kill(guardian.pid, SIGKILL);
            while (waitpid(guardian.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            COHPROBE_REPORT_UNIT(guardian.log_unit, "dvfs_guardian",
                                 "guardian %d did not end within %d ms of the run's own end, killed\n",
                                 static_cast<int>(guardian.pid), kDismissBoundMs);
            break;
        }
        sleep_ms(kDismissPollMs);
    }
    guardian = {};
}

} // namespace cohprobe

#include "runner.h"

#include "emulated_sysfs.h"
#include "isolation.h"
#include "log_collector.h"
#include "sysfs_daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

extern char **environ;

namespace rig {
namespace {

constexpr char kMountPoint[] = "/sys";
constexpr char kMarkerPath[] = "/sys/.rig/marker";
constexpr char kLogSocket[] = "/dev/log";

using Clock = std::chrono::steady_clock;

// Reads errno, so call it directly after the failure, before another call can overwrite the value.
std::string system_error(const std::string &what)
{
    return what + ": " + strerror(errno);
}

// Joins text only: links and ".." stay as they are, and the file need not exist yet, which
// realpath() would demand. From /work, "out/j" becomes "/work/out/j".
std::string absolute_path(const std::string &path)
{
    if (!path.empty() && path.front() == '/') {
        return path;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        throw std::runtime_error(system_error("getcwd"));
    }
    return std::string(cwd) + "/" + path;
}

// The result is absolute, free of links and has no trailing slash, which lets parent_directory()
// simply cut at the last slash.
std::string real_directory(const std::string &path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        throw std::runtime_error(system_error("cannot resolve " + path));
    }
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw std::runtime_error(path + " is not a directory");
    }
    return resolved;
}

// "/a/b" gives "/a". For "/a" the only slash is at index 0, and cutting there would leave an empty
// string, so the root is returned instead.
std::string parent_directory(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Sixteen random bytes become 32 hex digits, high half first: 0x3f gives "3f". The one value
// identifies the run both in the device's marker and in the abstract socket name.
std::string make_nonce()
{
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        throw std::runtime_error(system_error("getrandom"));
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string nonce;
    for (unsigned char byte : bytes) {
        nonce += digits[byte >> 4];
        nonce += digits[byte & 0xf];
    }
    return nonce;
}

// O_TRUNC matters for a file the caller named: results of an earlier run are dropped, so the
// journal and the log describe this run alone.
void create_empty_file(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error(system_error("cannot create " + path));
    }
    (void)close(fd);
}

// The files of one run. The temporary directory always exists (it stages the private /dev);
// the journal and the log live in it unless the caller named them.
struct RunFiles {
    std::string temp_dir;
    std::string journal;
    std::string log;
    // These two flags decide what clean_up() may unlink: files the caller named are left in place.
    bool journal_is_temporary = false;
    bool log_is_temporary = false;

    explicit RunFiles(const RunOptions &options)
    {
        const char *tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the directory would be created directly under
        // the root.
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rig.XXXXXX";
        // mkdtemp() replaces the X characters in place, so afterwards the pattern holds the real
        // directory name.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error(system_error("cannot create a temporary directory " + pattern));
        }
        temp_dir = pattern;
        journal_is_temporary = options.journal.empty();
        log_is_temporary = options.log.empty();
        // Caller-supplied paths are made absolute because the command receives them in its
        // environment and may change its working directory before using them.
        journal = journal_is_temporary ? temp_dir + "/journal" : absolute_path(options.journal);
        log = log_is_temporary ? temp_dir + "/log" : absolute_path(options.log);
        create_empty_file(journal);
        create_empty_file(log);
    }

    // Failures are ignored, and rmdir() removes only empty directories, so an unexpected file in
    // the temporary directory survives together with the directory.
    void clean_up(bool keep)
    {
        if (keep) {
            fprintf(stderr, "rig: files of this run kept in %s\n", temp_dir.c_str());
            return;
        }
        if (journal_is_temporary) {
            (void)unlink(journal.c_str());
        }
        if (log_is_temporary) {
            (void)unlink(log.c_str());
        }
        // The staging directory of /dev is left only when building /dev failed.
        (void)rmdir((temp_dir + "/dev").c_str());
        (void)rmdir(temp_dir.c_str());
    }
};

// The program file that execve() is given, looked up in PATH as execvp() would.
std::string find_program(const std::string &name)
{
    // As in a shell, a name containing a slash is a path already and PATH is not consulted.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The comparison includes the end of the string so that a trailing colon still yields an
    // element. An empty element means the current directory: "/bin:" tries "/bin" and then ".".
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    // Not finding the program is no error here: execve() gets the bare name, and start() reports
    // the failure it meets.
    return name;
}

// The kernel's list format of the CPUs this process may run on.
std::string allowed_cpu_list()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        throw std::runtime_error(system_error("sched_getaffinity"));
    }
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) {
            continue;
        }
        // Folds neighbouring CPUs into one range: 0, 1, 2 and 5 give "0-2,5". Setting cpu to the
        // end of the range lets the outer loop continue behind it.
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &allowed)) {
            ++last;
        }
        list += (list.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return list;
}

// Unset and empty variables look the same to the callers, which treat both as "nothing given".
std::string value_of(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

// The probe goes after whatever the caller preloads: a sanitizer runtime preloaded by hand must
// stay first. A sanitized program finds the probe ahead of its runtime, which the runtime's
// load-order check would take for a fault; the probe itself is not instrumented.
void add_cpu_map(std::map<std::string, std::string> &ours, const std::string &probe)
{
    std::string preload = value_of("LD_PRELOAD");
    ours["LD_PRELOAD"] = preload.empty() ? probe : preload + ":" + probe;
    std::string asan = value_of("ASAN_OPTIONS");
    // Appended to the caller's options rather than replacing them: "a=1" becomes
    // "a=1:verify_asan_link_order=0".
    ours["ASAN_OPTIONS"] = (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0";
    std::string machine = value_of("RIG_MACHINE_CPUS");
    // A value set by the caller wins; otherwise the rig's own affinity mask is used.
    ours["RIG_MACHINE_CPUS"] = machine.empty() ? allowed_cpu_list() : machine;
}

// Merges the inherited environment with the rig's variables. Inherited entries of the same name
// are dropped first, because with duplicates getenv() would return the earlier, inherited one.
std::vector<std::string> command_environment(const RunFiles &files, const std::string &fixtures_root,
                                             const std::string &cpu_map_probe)
{
    std::map<std::string, std::string> ours = {
        {"RIG_JOURNAL", files.journal},
        {"RIG_LOG", files.log},
        {"RIG_FIXTURES", fixtures_root},
    };
    if (!cpu_map_probe.empty()) {
        add_cpu_map(ours, cpu_map_probe);
    }
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (ours.count(name) == 0) {
            environment.push_back(text);
        }
    }
    for (const auto &[name, value] : ours) {
        environment.push_back(name + "=" + value);
    }
    return environment;
}

// The pointers borrow the storage of the strings, so the vector must stay alive and unchanged
// while they are used. The final null ends the list for execve().
std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

struct ProcessInfo {
    pid_t pid;
    std::string comm;
};

// Every live process below root except excluded, read from /proc: after the command has ended
// its children may still have children of their own, which are not ours to wait for yet.
std::vector<ProcessInfo> live_descendants(pid_t root, pid_t excluded)
{
    struct Entry {
        pid_t parent;
        char state;
        std::string comm;
    };
    // The whole process table is read first and the tree walked afterwards, since each stat file
    // names only the parent. Processes that vanish in between are skipped.
    std::map<pid_t, Entry> table;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return {};
    }
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        // Skips entries that are not process numbers, such as "self" or "meminfo".
        if (*end != '\0' || pid <= 0) {
            continue;
        }
        char path[64];
        snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
        FILE *stat_file = fopen(path, "re");
        if (stat_file == nullptr) {
            continue;
        }
        char line[1024] = {};
        bool read_ok = fgets(line, sizeof(line), stat_file) != nullptr;
        (void)fclose(stat_file);
        // A process name may itself contain spaces and parentheses, so it runs from the first "("
        // to the last ")". The line "42 (a) b) S 7" gives the name "a) b", state S and parent 7.
        char *open_paren = strchr(line, '(');
        char *close_paren = strrchr(line, ')');
        if (!read_ok || open_paren == nullptr || close_paren == nullptr) {
            continue;
        }
        char state = 0;
        int parent = 0;
        if (sscanf(close_paren + 1, " %c %d", &state, &parent) != 2) {
            continue;
        }
        table[static_cast<pid_t>(pid)] = {parent, state, std::string(open_paren + 1, close_paren)};
    }
    (void)closedir(proc);

    std::vector<ProcessInfo> found;
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        pid_t parent = frontier.back();
        frontier.pop_back();
        for (const auto &[pid, entry] : table) {
            // The excluded process is neither reported nor descended into. Passing -1 excludes
            // nobody, as no table entry has that number.
            if (entry.parent != parent || pid == excluded) {
                continue;
            }
            frontier.push_back(pid);
            // Ended processes that merely await collection are not reported: a signal would do
            // nothing to them, and reap() collects those that are the rig's children.
            if (entry.state != 'Z' && entry.state != 'X') {
                found.push_back({pid, entry.comm});
            }
        }
    }
    return found;
}

std::string signal_name(int sig)
{
    // The abbreviation comes without its prefix: 15 gives "TERM" and so "SIGTERM". Signals without
    // one, such as real-time signals, are shown by number.
    const char *abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::string format_seconds(double seconds)
{
    char text[32];
    // %g drops needless zeros: 30.0 prints as "30" and 0.5 as "0.5".
    snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

// Stops the daemon on every way out of the run, unless it has already been reaped.
struct DaemonHandle {
    // Stays -1 until the daemon has started, so the destructor does nothing when starting it
    // throws.
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;

    ~DaemonHandle()
    {
        if (pid > 0 && !reaped) {
            // The destructor may run while another exception unwinds the stack; letting a second
            // one escape would terminate the rig.
            try {
                stop_sysfs_daemon(pid, kMountPoint);
            } catch (const std::exception &failure) {
                fprintf(stderr, "rig: %s\n", failure.what());
            }
        }
    }
};

// The command's life, from fork to the last descendant.
class Supervisor {
public:
    // These signals must already be blocked, see block_supervised_signals(). Left unblocked, they
    // would act by their default disposition instead of staying pending for sigtimedwait().
    Supervisor(const RunOptions &options, DaemonHandle &daemon) : options_(options), daemon_(daemon)
    {
        sigemptyset(&waited_);
        for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaddset(&waited_, sig);
        }
    }

    int run(const std::string &program, std::vector<std::string> environment);

private:
    void start(const std::string &program, std::vector<std::string> &environment);
    void reap();
    // Waits up to the given time for a signal; forwards a termination request to the command.
    void wait_a_little(std::chrono::milliseconds most);
    void wait_for_command();
    bool wait_for_descendants();
    int outcome() const;

    const RunOptions &options_;
    DaemonHandle &daemon_;
    sigset_t waited_;
    // Also the number of the command's process group, which is what the negated value addresses in
    // kill().
    pid_t command_ = -1;
    int exec_error_ = 0;
    // Empty until reap() has collected the command; outcome() may be called only after that.
    std::optional<int> command_status_;
    bool timed_out_ = false;
    bool stop_requested_ = false;
    // Stays -1 unless the rig owned the terminal's foreground at the start; only then is the
    // terminal handed over and taken back.
    int terminal_ = -1;
};

// Forks the command into its own process group and learns through a close-on-exec pipe whether
// execve() worked. Success closes the pipe, so the read returns 0 bytes; failure sends errno
// through it. That is how a program which itself exits with 127 is told apart from one that was
// not found.
void Supervisor::start(const std::string &program, std::vector<std::string> &environment)
{
    // The argument and environment arrays are built before the fork because they allocate memory,
    // which the child must not do.
    std::vector<std::string> arguments = options_.command;
    std::vector<char *> argv = pointers_to(arguments);
    std::vector<char *> envp = pointers_to(environment);
    int exec_report[2];
    if (pipe2(exec_report, O_CLOEXEC) != 0) {
        throw std::runtime_error(system_error("pipe"));
    }
    // A rig running in the background must not take the terminal from the job that holds it.
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
        terminal_ = STDIN_FILENO;
    }
    // Only async-signal-safe calls in the child: the log collector thread may hold any lock.
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(system_error("fork"));
    }
    if (pid == 0) {
        (void)close(exec_report[0]);
        (void)setpgid(0, 0);
        // Ignored signals stay ignored across execve(), so the command gets default actions
        // whatever the rig inherited.
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTTOU}) {
            (void)sigaction(sig, &default_action, nullptr);
        }
        // The signal mask survives execve() as well. Without this the command would start with the
        // signals the rig has blocked, SIGTERM among them.
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        int error = errno;
        (void)!write(exec_report[1], &error, sizeof(error));
        _exit(error == ENOENT ? kExitNotFound : kExitCannotExecute);
    }
    (void)setpgid(pid, pid);
    // Parent and child both call setpgid(), so the group exists whichever runs first, before the
    // terminal is handed to it or a signal sent.
    command_ = pid;
    if (terminal_ >= 0) {
        (void)tcsetpgrp(terminal_, pid);
    }
    (void)close(exec_report[1]);
    // The parent has closed its own write end by now; otherwise this read would never see the end
    // of the pipe after a successful execve().
    int error = 0;
    ssize_t got = 0;
    do {
        got = read(exec_report[0], &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    (void)close(exec_report[0]);
    if (got == static_cast<ssize_t>(sizeof(error))) {
        exec_error_ = error;
        fprintf(stderr, "rig: cannot run %s: %s\n", options_.command[0].c_str(), strerror(error));
    }
}

// Collects every child that has ended, including orphans adopted by the rig as subreaper. It loops
// because several exits can merge into one pending SIGCHLD.
void Supervisor::reap()
{
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        // Zero means that the remaining children still run, and -1 that there are none.
        if (pid <= 0) {
            return;
        }
        if (pid == command_) {
            command_status_ = status;
        } else if (pid == daemon_.pid) {
            daemon_.reaped = true;
            daemon_.status = status;
            fprintf(stderr, "rig: the emulated sysfs daemon ended during the run\n");
        }
    }
}

void Supervisor::wait_a_little(std::chrono::milliseconds most)
{
    // The whole time goes into the nanoseconds field, which must stay below one second: 50 ms
    // gives 50,000,000, and a value of 1000 ms would be refused.
    timespec timeout{0, static_cast<long>(most.count()) * 1000000L};
    // SIGCHLD ends the wait early too. It needs no handling here, because the callers go back to
    // reap() in their loops.
    int sig = sigtimedwait(&waited_, nullptr, &timeout);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) {
        stop_requested_ = true;
        // Once the command is reaped its number may be reused, so nothing is sent to it. The
        // request is still remembered and makes wait_for_descendants() skip the grace time.
        if (!command_status_) {
            (void)kill(-command_, sig);
        }
    }
}

void Supervisor::wait_for_command()
{
    // Stays empty when the timeout is 0, which means no limit.
    std::optional<Clock::time_point> deadline;
    if (options_.timeout_seconds > 0) {
        deadline = Clock::now() +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.timeout_seconds));
    }
    for (;;) {
        reap();
        if (command_status_) {
            return;
        }
        // The kill is sent once; the loop then continues until reap() delivers the command's
        // status. A deadline is noticed at most about 50 ms late, the longest single wait.
        if (deadline && !timed_out_ && Clock::now() >= *deadline) {
            timed_out_ = true;
            fprintf(stderr, "rig: the command ran longer than %s s: killing its process group\n",
                    format_seconds(options_.timeout_seconds).c_str());
            (void)kill(-command_, SIGKILL);
        }
        wait_a_little(std::chrono::milliseconds(50));
    }
}

// True when processes were left behind past the grace time (they are killed and named).
bool Supervisor::wait_for_descendants()
{
    auto grace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.leftover_seconds));
    Clock::time_point deadline = Clock::now() + grace;
    // Keeps each process to one message although the kill is repeated in every round. A non-empty
    // set at the end also tells the caller that something had to be killed.
    std::set<pid_t> named;
    for (;;) {
        reap();
        // The search starts at the rig itself, since orphans are reparented to it. The daemon is
        // left out because it has to outlive the command.
        std::vector<ProcessInfo> alive = live_descendants(getpid(), daemon_.reaped ? -1 : daemon_.pid);
        if (alive.empty()) {
            return !named.empty();
        }
        // After a timeout or a stop request there is no grace time. The scan repeats until nothing
        // is alive, as a process may have forked just before it was killed.
        if (timed_out_ || stop_requested_ || Clock::now() >= deadline) {
            for (const ProcessInfo &process : alive) {
                if (named.insert(process.pid).second) {
                    fprintf(stderr, "rig: leftover process %d (%s)\n", static_cast<int>(process.pid),
                            process.comm.c_str());
                }
                (void)kill(process.pid, SIGKILL);
            }
        }
        wait_a_little(std::chrono::milliseconds(20));
    }
}

int Supervisor::outcome() const
{
    int status = *command_status_;
    // Checked first, because a failed execve() leaves an exit status that looks like the program's
    // own.
    if (exec_error_ != 0) {
        return exec_error_ == ENOENT ? kExitNotFound : kExitCannotExecute;
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        fprintf(stderr, "rig: the command was killed by signal %d (%s)%s\n", sig, signal_name(sig).c_str(),
                WCOREDUMP(status) ? ", core dumped" : "");
        // Follows the shell's convention: SIGSEGV, signal 11, gives 139.
        return 128 + sig;
    }
    return WEXITSTATUS(status);
}

int Supervisor::run(const std::string &program, std::vector<std::string> environment)
{
    start(program, environment);
    wait_for_command();
    bool left_behind = wait_for_descendants();
    if (terminal_ >= 0) {
        (void)tcsetpgrp(terminal_, getpgrp());
    }
    // A timeout takes precedence: the rig's own SIGKILL would otherwise be reported as the
    // command's death, with status 137.
    if (timed_out_) {
        return kExitTimedOut;
    }
    int result = outcome();
    // Leftover processes override even a successful exit. The outcome is computed before this so
    // that a fatal signal is still reported.
    if (left_behind) {
        fprintf(stderr, "rig: the command left processes behind (killed after %s s)\n",
                format_seconds(options_.leftover_seconds).c_str());
        return kExitRigFailure;
    }
    return result;
}

// Must run before the log collector's thread starts: threads inherit the mask, and one with these
// signals unblocked could receive them in place of the Supervisor.
void block_supervised_signals()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    // SIGTTOU too: taking the terminal back from the command's group must not stop the rig.
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTTOU}) {
        sigaddset(&blocked, sig);
    }
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) {
        throw std::runtime_error(system_error("sigprocmask"));
    }
}

} // namespace

int run_rig(const RunOptions &options)
{
    if (options.command.empty()) {
        throw std::runtime_error("no command to run");
    }
    std::string fixture_dir = real_directory(options.fixture);
    std::string fixtures_root =
        options.fixtures_root.empty() ? parent_directory(fixture_dir) : real_directory(options.fixtures_root);
    Fixture fixture = load_fixture(fixture_dir);
    std::string nonce = make_nonce();
    std::string program = find_program(options.command[0]);
    // Without it the command would run, and its pairs fail to pin, for a reason nobody sees.
    if (!options.cpu_map_probe.empty() && access(options.cpu_map_probe.c_str(), R_OK) != 0) {
        throw std::runtime_error(system_error("the CPU-mapping probe " + options.cpu_map_probe));
    }
    RunFiles files(options);
    struct Cleanup {
        RunFiles &files;
        bool keep;
        ~Cleanup() { files.clean_up(keep); }
    } cleanup{files, options.keep_files};

    block_supervised_signals();
    // Orphans of the command become the rig's children, so that none can slip away unseen.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error(system_error("cannot become a subreaper"));
    }
    OutsideWitness witness = OutsideWitness::start();

    enter_private_namespaces();
    detach_mount(kMountPoint);
    DaemonHandle daemon;
    daemon.pid = start_sysfs_daemon(std::move(fixture), {kMountPoint, files.journal, nonce});
    make_private_dev(files.temp_dir + "/dev");
    make_private_run();
    LogCollector collector(files.log);
    collector.start(kLogSocket);

    verify_inside(kMountPoint, kMarkerPath, nonce);
    if (witness.sees_marker(kMarkerPath)) {
        throw std::runtime_error(std::string("isolation not proven: ") + kMarkerPath +
                                 " is visible outside the rig's mount namespace");
    }
    {
        // Bound in here, and free outside: abstract socket names, which programs under test use
        // as locks, are the run's own.
        const std::string probe_name = "rig-isolation-" + nonce;
        AbstractName inside(probe_name);
        if (witness.sees_abstract_name(probe_name)) {
            throw std::runtime_error("isolation not proven: the abstract socket name " + probe_name +
                                     " is visible outside the rig's network namespace");
        }
    }
    witness.dismiss();

    Supervisor supervisor(options, daemon);
    int result = supervisor.run(program, command_environment(files, fixtures_root, options.cpu_map_probe));

    collector.stop();
    if (daemon.reaped) {
        return kExitRigFailure;
    }
    daemon.reaped = true;
    stop_sysfs_daemon(daemon.pid, kMountPoint);
    return result;
}

} // namespace rig

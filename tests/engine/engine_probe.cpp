#include "engine_probe.h"

#include "engine/handshake.h"
#include "engine/pair_protocol.h"
#include "engine/pair_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace engine_probe {
namespace {

// RTLD_NEXT looks past this program's own definition, which would otherwise call itself without
// end. A missing symbol aborts at once instead of leaving a null pointer to be called later.
template <typename F> F next_definition(const char *name)
{
    void *found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::abort();
    }
    return reinterpret_cast<F>(found);
}

using raise_fn = int (*)(int);
using sem_post_fn = int (*)(sem_t *);
using sem_init_fn = int (*)(sem_t *, int, unsigned int);
using fork_fn = pid_t (*)();
using sigaction_fn = int (*)(int, const struct sigaction *, struct sigaction *);
using timer_create_fn = int (*)(clockid_t, struct sigevent *, timer_t *);

// Resolved before main, so that the handlers never call dlsym.
const raise_fn real_raise = next_definition<raise_fn>("raise");
const sem_post_fn real_sem_post = next_definition<sem_post_fn>("sem_post");
const sem_init_fn real_sem_init = next_definition<sem_init_fn>("sem_init");
const fork_fn real_fork = next_definition<fork_fn>("fork");
const sigaction_fn real_sigaction = next_definition<sigaction_fn>("sigaction");
const timer_create_fn real_timer_create = next_definition<timer_create_fn>("timer_create");

// Mapped during static initialisation, hence before any fork a test makes. MAP_SHARED is what lets
// the writes of a run and its sub process reach the test process; ordinary globals such as
// g_config are only copied.
shared_state *g_shared = [] {
    void *mem = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        std::abort();
    }
    // Orphaned sub processes come to this process, so a test can see whether any outlived its run.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    return new (mem) shared_state{};
}();

config g_config;
// Counts per process, like g_config: a forked process goes on from its parent's value but no
// longer shares it.
int g_damage_seen = 0;

uint8_t buffer_first_byte()
{
    return cohprobe::g_info.global_mem != nullptr ? cohprobe::g_info.global_mem[0] : 0;
}

bool buffer_uniform()
{
    const uint8_t *mem = cohprobe::g_info.global_mem;
    if (mem == nullptr) {
        return false;
    }
    for (size_t offset = 1; offset < cohprobe::kSharedMemSize; ++offset) {
        if (mem[offset] != mem[0]) {
            return false;
        }
    }
    return true;
}

void record(pid_t target, int sig)
{
    if (!g_config.record) {
        return;
    }
    // fetch_add gives each sender a slot of its own, even when two processes record at once. The
    // count runs on past kMaxEvents while the surplus events are dropped, so event 8193 gets slot
    // 8192 and is not stored.
    uint32_t slot = g_shared->event_count.fetch_add(1);
    if (slot < kMaxEvents) {
        g_shared->events[slot] = {static_cast<pid_t>(syscall(SYS_getpid)), target, sig, buffer_first_byte(),
                                  buffer_uniform()};
    }
}

void damage_before(int sig)
{
    if (g_config.damage_signal != sig || cohprobe::g_info.global_mem == nullptr) {
        return;
    }
    // With damage_occurrence 3 the first two matching signals pass and the third finds the buffer
    // changed. The count keeps rising afterwards, so the damage is done once per process.
    if (++g_damage_seen != g_config.damage_occurrence) {
        return;
    }
    for (const damage &d : g_config.damages) {
        cohprobe::g_info.global_mem[d.offset] = d.value;
    }
}

void list_segments_before(int sig)
{
    if (!g_config.list_segments_in_first_cycle || sig != cohprobe::SIG_SUB_STEP_TWO) {
        return;
    }
    // Cleared before the copy is taken, so later cycles do not overwrite the listing of the first.
    g_config.list_segments_in_first_cycle = false;
    g_shared->listing_bytes =
        static_cast<uint32_t>(read_small_file("/proc/sysvipc/shm", g_shared->listing, kListingBytes));
}

// The main process sends only SIG_SUB_STEP_TWO of the two, the sub process only
// SIG_MAIN_STEP_TWO_OK; each clears its own copy of the flag.
void note_status_before(int sig)
{
    if (!g_config.note_status_in_first_cycle) {
        return;
    }
    if (sig == cohprobe::SIG_SUB_STEP_TWO) {
        g_shared->main_status_bytes =
            static_cast<uint32_t>(read_small_file("/proc/self/status", g_shared->main_status, kListingBytes));
    } else if (sig == cohprobe::SIG_MAIN_STEP_TWO_OK) {
        g_shared->sub_status_bytes =
            static_cast<uint32_t>(read_small_file("/proc/self/status", g_shared->sub_status, kListingBytes));
    } else {
        return;
    }
    g_config.note_status_in_first_cycle = false;
}

double monotonic_seconds()
{
    struct timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int temporary_file()
{
    // mkstemp fills in the X characters, so the name must be a writable array. The file is
    // unlinked at once and lives on through its descriptors, leaving nothing behind if a run is
    // killed.
    char name[] = "/tmp/cohprobe-engine-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        std::abort();
    }
    (void)unlink(name);
    return fd;
}

std::string file_text(int fd)
{
    std::string text;
    // The run wrote through a duplicate of this descriptor and so moved the shared file offset.
    // The seek back to 0 is needed to read from the start.
    char chunk[4096];
    (void)lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = read(fd, chunk, sizeof(chunk))) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

} // namespace

// Gives this process's own copy. A change made after a fork does not reach the other process.
config &current()
{
    return g_config;
}

shared_state &shared()
{
    return *g_shared;
}

void reset_shared()
{
    memset(static_cast<void *>(g_shared), 0, sizeof(*g_shared));
}

std::vector<event> events()
{
    // The counter may exceed the array, so it is cut to the number of events really stored.
    uint32_t count = g_shared->event_count.load();
    if (count > kMaxEvents) {
        count = kMaxEvents;
    }
    return std::vector<event>(g_shared->events, g_shared->events + count);
}

std::vector<uint8_t> bytes_at(const std::vector<event> &events, int sig)
{
    std::vector<uint8_t> bytes;
    for (const event &e : events) {
        if (e.signal == sig) {
            bytes.push_back(e.first_byte);
        }
    }
    return bytes;
}

size_t read_small_file(const char *path, char *out, size_t size)
{
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return 0;
    }
    size_t used = 0;
    // A read of a /proc file may return less than asked for, so it is repeated until the end, an
    // error or a full buffer. The text is not terminated; callers must keep the returned length.
    while (used < size) {
        long got = syscall(SYS_read, fd, out + used, size - used);
        if (got <= 0) {
            break;
        }
        used += static_cast<size_t>(got);
    }
    (void)syscall(SYS_close, fd);
    return used;
}

std::vector<segment> parse_segments(const std::string &listing)
{
    std::vector<segment> segments;
    std::istringstream lines(listing);
    std::string line;
    (void)std::getline(lines, line); // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        segment s{};
        std::string mode;
        // A line that does not start with these four fields is skipped. The mode is read as text
        // because it is octal: "600" becomes 0600, which is 384 in decimal.
        if (fields >> s.key >> s.shmid >> mode >> s.size) {
            long lpid = 0;
            // lpid is read only to step over its column and reach nattch.
            fields >> s.cpid >> lpid >> s.nattch;
            s.mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
            segments.push_back(s);
        }
    }
    return segments;
}

child_result run_child(const std::function<int()> &body, double limit_s, const config &probe,
                       const std::function<void(pid_t run)> &watch)
{
    child_result result;
    int main_out = temporary_file();
    int sub_out = temporary_file();
    (void)fflush(stdout);
    double begin = monotonic_seconds();
    // stdout was flushed just before, or the child would inherit the buffered text and write it
    // into its own file as well. This goes through the fork defined below, which leaves output and
    // sub_pid alone while the caller's sub_stdout_fd is -1.
    pid_t run = fork();
    if (run == 0) {
        g_config = probe;
        // From here on a fork in the run process is the engine's: its child is sent to this file
        // and its pid stored in sub_pid.
        g_config.sub_stdout_fd = sub_out;
        (void)dup2(main_out, STDOUT_FILENO);
        int code = body();
        (void)fflush(stdout);
        // _exit skips the exit handlers and static destructors inherited from the test process,
        // and with them the flushing of stdout, hence the flush just before.
        _exit(code);
    }
    result.pid = run;
    int status = 0;
    // Polls instead of blocking, so that watch gets its turns and the time limit is checked about
    // every 2 ms.
    for (;;) {
        pid_t got = waitpid(run, &status, WNOHANG);
        if (got == run) {
            break;
        }
        if (monotonic_seconds() - begin > limit_s) {
            // The raw system call passes by the kill defined below, so this SIGKILL is neither
            // recorded nor failed on request. The blocking wait after it reaps the process and
            // fills status.
            result.overran = true;
            (void)syscall(SYS_kill, run, SIGKILL);
            (void)waitpid(run, &status, 0);
            break;
        }
        if (watch) {
            watch(run);
        }
        (void)usleep(2000);
    }
    result.seconds = monotonic_seconds() - begin;
    result.exited = WIFEXITED(status);
    // Only one of the two fields is meaningful: exit_status stays -1 after a death by signal, and
    // term_signal stays 0 after a normal exit.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.main_output = file_text(main_out);
    result.sub_output = file_text(sub_out);
    (void)close(main_out);
    (void)close(sub_out);
    return result;
}

child_result run_cci_main(int32_t cpux, int32_t cpuy, uint32_t runtime, const config &probe, double limit_s,
                          const std::function<void(pid_t run)> &watch, const std::function<void()> &before)
{
    reset_shared();
    return run_child(
        [=] {
            shared_state &state = shared();
            if (current().host_ignores_sigchld) {
                struct sigaction ignore = {};
                ignore.sa_handler = SIG_IGN;
                (void)sigemptyset(&ignore.sa_mask);
                (void)sigaction(SIGCHLD, &ignore, nullptr);
            }
            if (before) {
                before();
            }
            state.result = cci_main(cpux, cpuy, runtime);
            state.stats_result = get_cci_last_stats(&state.stats);
            state.figures_result = get_cci_last_pair_figures(&state.figures);
            state.children_left = !no_child_left();
            return state.result == 0 ? 0 : 1;
        },
        limit_s, probe, watch);
}

std::string status_field(const std::string &status, const std::string &name)
{
    std::istringstream lines(status);
    std::string line;
    // The colon and tab keep a name from matching a longer one: "Cpus_allowed" does not pick the
    // "Cpus_allowed_list" line.
    std::string prefix = name + ":\t";
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return line.substr(prefix.size());
        }
    }
    return "";
}

bool no_child_left()
{
    // waitpid gives 0 for a living child and a pid for a dead one, and both mean false. A dead
    // child is reaped by this very call, so asking again may give another answer.
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

std::pair<int, int> cpu_pair()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        std::abort();
    }
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpus.push_back(cpu);
        }
    }
    // CPUs 2, 3 and 5 give {2, 3}; CPU 4 alone gives {4, 4}, as front and back are then the same
    // entry.
    return {cpus.front(), cpus.back()};
}

} // namespace engine_probe

using engine_probe::g_config;

// ---- the definitions the engine calls instead of the C library's ---------------------------------

extern "C" int kill(pid_t pid, int sig) noexcept
{
    using namespace engine_probe;
    // The order matters: the event is recorded first, so it shows the buffer before any damage and
    // is logged even if the signal is then failed or held back. The damage comes before the send,
    // so the receiver meets it.
    record(pid, sig);
    damage_before(sig);
    list_segments_before(sig);
    note_status_before(sig);
    if (sig == g_config.failing_kill_signal) {
        errno = g_config.failing_kill_errno;
        return -1;
    }
    if (g_config.dry_kills) {
        return 0;
    }
    return static_cast<int>(syscall(SYS_kill, pid, sig));
}

extern "C" int raise(int sig) noexcept
{
    engine_probe::record(static_cast<pid_t>(syscall(SYS_getpid)), sig);
    return engine_probe::real_raise(sig);
}

extern "C" int sem_post(sem_t *sem) noexcept
{
    // Recorded before the real post, since a process woken by the post could otherwise log its own
    // events ahead of it.
    engine_probe::record(0, engine_probe::kPost);
    if (g_config.record) {
        // Counted apart from the event log, so posts stay exact even when the log is full.
        engine_probe::g_shared->posts.fetch_add(1);
    }
    return engine_probe::real_sem_post(sem);
}

extern "C" int sem_init(sem_t *sem, int pshared, unsigned int value) noexcept
{
    if (g_config.sem_init_errno != 0) {
        errno = g_config.sem_init_errno;
        return -1;
    }
    return engine_probe::real_sem_init(sem, pshared, value);
}

extern "C" pid_t fork() noexcept
{
    if (g_config.fork_errno != 0) {
        errno = g_config.fork_errno;
        return -1;
    }
    pid_t pid = engine_probe::real_fork();
    // Runs in the child before fork returns to the engine, so the sub process's first output
    // already goes to its own file.
    if (pid == 0 && g_config.sub_stdout_fd >= 0) {
        (void)dup2(g_config.sub_stdout_fd, STDOUT_FILENO);
        if (g_config.sub_quits_at_once) {
            (void)syscall(SYS_kill, syscall(SYS_getpid), SIGQUIT);
        }
    }
    if (pid > 0 && g_config.sub_stdout_fd >= 0) {
        engine_probe::g_shared->sub_pid.store(pid);
    }
    return pid;
}

extern "C" int sigaction(int sig, const struct sigaction *action, struct sigaction *previous) noexcept
{
    // A null action only asks for the current handler. It installs nothing, so it cannot be failed
    // on request, and the tests below would read through the null pointer.
    if (action == nullptr) {
        return engine_probe::real_sigaction(sig, action, previous);
    }
    // Tells the sub process's installations from the main process's by the handler address.
    // SA_SIGINFO is checked first because it says that sa_sigaction, not sa_handler, is the field
    // in use.
    bool sub_handler = (action->sa_flags & SA_SIGINFO) != 0 && action->sa_sigaction == cohprobe::cci_sub_signal_entry;
    if (sig == g_config.failing_registration && sub_handler == g_config.failing_registration_in_sub) {
        errno = EINVAL;
        return -1;
    }
    if (sig == SIGQUIT && g_config.sub_ignores_sigquit) {
        struct sigaction ignore = *action;
        ignore.sa_handler = SIG_IGN;
        // SIG_IGN belongs in sa_handler, so the flag that selects sa_sigaction has to go; the mask
        // and other flags are kept from the caller.
        ignore.sa_flags &= ~SA_SIGINFO;
        return engine_probe::real_sigaction(sig, &ignore, previous);
    }
    return engine_probe::real_sigaction(sig, action, previous);
}

extern "C" int timer_create(clockid_t clock, struct sigevent *event, timer_t *timer) noexcept
{
    if (g_config.timer_create_errno != 0) {
        errno = g_config.timer_create_errno;
        return -1;
    }
    return engine_probe::real_timer_create(clock, event, timer);
}

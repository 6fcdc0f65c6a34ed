/*
 * Preloaded into the cohprobe command (and inherited by its pair and sub processes) to watch and
 * disturb pair tests from outside:
 *   COHPROBE_PROBE_LOG=FILE     appends "pin PID PPID CPU" for every sched_setaffinity call, with
 *                               the CPU asked for (whether or not the kernel allowed it; under
 *                               the rig, the board's CPU number);
 *   COHPROBE_PROBE_CORRUPT=LIST the main process of every pair whose own CPU is in the comma list
 *                               ("all" for every pair) damages the shared buffer just before it
 *                               hands it to its sub process, so that the sub's check fails;
 *   COHPROBE_PROBE_HANG=LIST    the main process of such a pair stops dead at that moment instead,
 *                               every signal held back, until something kills it;
 *   COHPROBE_PROBE_FAIL_FORK=LIST
 *                               the process the probe was loaded into (not its children) fails
 *                               its fork calls whose 1-based numbers are in the list, with EAGAIN;
 *   COHPROBE_PROBE_FAIL_WAITPID=LIST
 *                               that process's waitpid, once it has reaped the child of its fork
 *                               call with a number in the list, says -1 with ECHILD instead, as
 *                               if someone else had reaped it: nothing is left behind;
 *   COHPROBE_PROBE_STOP_AT_SHMGET=N
 *                               every process sends itself signal N right after it has created
 *                               a System V segment, before it can mark it for removal;
 *   COHPROBE_PROBE_PAUSE_AT_SHMGET=MS
 *                               every process stays MS milliseconds at that same moment, after
 *                               logging "window PID PPID 0" to COHPROBE_PROBE_LOG;
 *   COHPROBE_PROBE_STOP_IN_FINISH=N
 *                               that process sends itself signal N just after its SIGINT
 *                               disposition has been handed back from a handler to the default,
 *                               which is the moment an interruption guard is being finished;
 *   COHPROBE_PROBE_DIE_AT_WRITE=N:PART
 *                               that process dies just before its Nth write to a file whose path
 *                               (links resolved) contains PART;
 *   COHPROBE_PROBE_DIE_AT_FORK=N
 *                               that process dies just before its Nth fork call;
 *   COHPROBE_PROBE_DIE_AT_EXIT=1
 *                               that process dies once its main has returned (or exit was
 *                               called), after everything it printed is out;
 *   COHPROBE_PROBE_DIE_BY=kill|group|segv|with_guardian
 *                               how it dies: SIGKILL sent to itself (the default), SIGKILL sent to
 *                               its whole process group, a store to a page that allows no
 *                               access (a crash by SIGSEGV, with core dumps off), or SIGKILL sent
 *                               first to its children named dvfs-guardian and then to itself (a
 *                               kill of every process of the run at once);
 *   COHPROBE_PROBE_OWN_GROUP=1  that process starts a process group of its own as it is loaded,
 *                               so that a kill of its group reaches no one else;
 *   COHPROBE_PROBE_SLOW_GUARDIAN=MS
 *                               a process named dvfs-guardian (a run's guardian) waits MS
 *                               milliseconds before each of its writes to a file under /sys/;
 *   COHPROBE_PROBE_CYCLES=FILE  the main process of every pair appends "first PID PPID NS" when it
 *                               hands the buffer over for the first time and "last PID PPID NS"
 *                               with the time of the last hand-over as it ends (_exit or exit),
 *                               NS on CLOCK_MONOTONIC as the rig's write journal stamps writes.
 * The main process of a pair pins itself once; its sub process inherits that and pins itself a
 * second time, which is how the two sides are told apart.
 * Everything here may run inside a signal handler: only async-signal-safe calls, no stdio, no
 * malloc.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The signal that hands the buffer, filled with the cycle's pattern, to the sub process. */
#define SIG_SUB_STEP_TWO 59

static int pin_calls;
static int own_cpu = -1;

static size_t put_unsigned(char *out, unsigned long value)
{
    char digits[24];
    size_t n = 0, at = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        out[at++] = digits[--n];
    }
    return at;
}

static size_t put_number(char *out, long value)
{
    if (value >= 0) {
        return put_unsigned(out, (unsigned long)value);
    }
    out[0] = '-';
    return 1 + put_unsigned(out + 1, 0UL - (unsigned long)value);
}

static void append_line(const char *path, const char *line, size_t length)
{
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)syscall(SYS_write, fd, line, length);
        (void)syscall(SYS_close, fd);
    }
}

/* "EVENT PID PPID VALUE" appended to the file that the variable log_variable names, if any. */
static void log_line_to(const char *log_variable, const char *event, long value)
{
    const char *path = getenv(log_variable);
    if (path == NULL) {
        return;
    }
    char line[96];
    size_t at = strlen(event);
    memcpy(line, event, at);
    line[at++] = ' ';
    at += put_number(line + at, (long)syscall(SYS_getpid));
    line[at++] = ' ';
    at += put_number(line + at, (long)syscall(SYS_getppid));
    line[at++] = ' ';
    at += put_number(line + at, value);
    line[at++] = '\n';
    append_line(path, line, at);
}

static void log_event(const char *event, int cpu)
{
    log_line_to("COHPROBE_PROBE_LOG", event, cpu);
}

int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t *set)
{
    int cpu = -1;
    for (size_t bit = 0; set != NULL && bit < size * 8; ++bit) {
        if (CPU_ISSET_S(bit, size, set)) {
            cpu = (int)bit;
            break;
        }
    }
    if (pin_calls++ == 0) {
        own_cpu = cpu;
    }
    log_event("pin", cpu);
    /* The next definition, not the system call: under the rig that is the probe that puts the
     * board's CPUs onto the machine's. */
    static int (*real_setaffinity)(pid_t, size_t, const cpu_set_t *);
    if (real_setaffinity == NULL) {
        real_setaffinity = (int (*)(pid_t, size_t, const cpu_set_t *))dlsym(RTLD_NEXT, "sched_setaffinity");
    }
    return real_setaffinity(pid, size, set);
}

static int in_list(const char *list, int cpu)
{
    if (strcmp(list, "all") == 0) {
        return 1;
    }
    for (const char *at = list; *at != '\0';) {
        char *end = NULL;
        long value = strtol(at, &end, 10);
        if (end == at) {
            return 0;
        }
        if (value == cpu) {
            return 1;
        }
        at = *end == ',' ? end + 1 : end;
    }
    return 0;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

/* Start address of the first System V segment mapped in this process, or NULL. */
static unsigned char *find_segment(void)
{
    int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return NULL;
    }
    static char maps[65536];
    size_t used = 0;
    for (;;) {
        long got = (long)syscall(SYS_read, fd, maps + used, sizeof(maps) - 1 - used);
        if (got <= 0) {
            break;
        }
        used += (size_t)got;
        if (used == sizeof(maps) - 1) {
            break;
        }
    }
    (void)syscall(SYS_close, fd);
    maps[used] = '\0';
    for (char *line = maps; *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end != NULL) {
            *end = '\0';
        }
        if (strstr(line, "/SYSV") != NULL) {
            uintptr_t start = 0;
            for (const char *c = line; hex_digit(*c) >= 0; ++c) {
                start = start * 16 + (uintptr_t)hex_digit(*c);
            }
            return (unsigned char *)start;
        }
        if (end == NULL) {
            break;
        }
        line = end + 1;
    }
    return NULL;
}

static long long cycle_first_ns;
static long long cycle_last_ns;

/* The kernel's clock itself, past any probe that interposes the C library's call. */
static long long monotonic_ns(void)
{
    struct timespec now;
    (void)syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void log_cycle(const char *event, long long ns)
{
    log_line_to("COHPROBE_PROBE_CYCLES", event, (long)ns);
}

static void note_cycle(void)
{
    if (getenv("COHPROBE_PROBE_CYCLES") == NULL) {
        return;
    }
    cycle_last_ns = monotonic_ns();
    if (cycle_first_ns == 0) {
        cycle_first_ns = cycle_last_ns;
        log_cycle("first", cycle_first_ns);
    }
}

/* Once per process that cycled: its _exit, or the exit of a main that returned. */
static void log_last_cycle(void)
{
    if (cycle_first_ns != 0) {
        log_cycle("last", cycle_last_ns);
        cycle_first_ns = 0;
    }
}

int kill(pid_t pid, int sig)
{
    if (sig == SIG_SUB_STEP_TWO && pin_calls == 1) {
        note_cycle();
    }
    const char *hang = getenv("COHPROBE_PROBE_HANG");
    if (hang != NULL && sig == SIG_SUB_STEP_TWO && pin_calls == 1 && in_list(hang, own_cpu)) {
        sigset_t all;
        sigfillset(&all);
        (void)sigprocmask(SIG_BLOCK, &all, NULL);
        for (;;) {
            (void)pause();
        }
    }
    const char *list = getenv("COHPROBE_PROBE_CORRUPT");
    if (list != NULL && sig == SIG_SUB_STEP_TWO && pin_calls == 1 && in_list(list, own_cpu)) {
        unsigned char *buffer = find_segment();
        if (buffer != NULL) {
            buffer[0] = (unsigned char)~buffer[0];
        }
    }
    return (int)syscall(SYS_kill, pid, sig);
}

/* The process the probe was loaded into, and the children of its fork calls by number. */
#define ROOT_FORKS_KEPT 16
static pid_t probe_root;
static pid_t (*real_fork)(void);
static int root_forks;
static pid_t root_children[ROOT_FORKS_KEPT];

static int (*real_sigaction)(int, const struct sigaction *, struct sigaction *);
static ssize_t (*real_write)(int, const void *, size_t);

__attribute__((constructor)) static void remember_root(void)
{
    probe_root = (pid_t)syscall(SYS_getpid);
    real_fork = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    real_sigaction = (int (*)(int, const struct sigaction *, struct sigaction *))dlsym(RTLD_NEXT, "sigaction");
    real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
}

static int in_root(void)
{
    return (pid_t)syscall(SYS_getpid) == probe_root;
}

/* SIGKILL to every child of this process named dvfs-guardian, found in /proc by raw calls. */
static void kill_guardians(void)
{
    long self = (long)syscall(SYS_getpid);
    int proc = (int)syscall(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        return;
    }
    char entries[4096];
    long got;
    while ((got = (long)syscall(SYS_getdents64, proc, entries, sizeof(entries))) > 0) {
        for (long at = 0; at < got;) {
            /* struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name. */
            unsigned short reclen;
            memcpy(&reclen, entries + at + 16, sizeof(reclen));
            const char *name = entries + at + 19;
            at += reclen;
            if (name[0] < '1' || name[0] > '9') {
                continue;
            }
            char path[64] = "/proc/";
            size_t length = strlen(path);
            for (size_t i = 0; name[i] != '\0' && length < sizeof(path) - 6; ++i) {
                path[length++] = name[i];
            }
            memcpy(path + length, "/stat", 6);
            int stat = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
            if (stat < 0) {
                continue;
            }
            char text[256] = {0};
            long read_count = (long)syscall(SYS_read, stat, text, sizeof(text) - 1);
            (void)syscall(SYS_close, stat);
            /* "PID (COMM) STATE PPID ..." */
            const char *close_paren = read_count > 0 ? strrchr(text, ')') : NULL;
            if (close_paren == NULL || strstr(text, "(dvfs-guardian)") == NULL || strlen(close_paren) < 5) {
                continue;
            }
            if (strtol(close_paren + 4, NULL, 10) == self) {
                (void)syscall(SYS_kill, strtol(text, NULL, 10), SIGKILL);
            }
        }
    }
    (void)syscall(SYS_close, proc);
}

static void die(void)
{
    const char *how = getenv("COHPROBE_PROBE_DIE_BY");
    if (how != NULL && strcmp(how, "with_guardian") == 0) {
        kill_guardians();
    }
    if (how != NULL && strcmp(how, "segv") == 0) {
        struct rlimit no_core = {0, 0};
        (void)setrlimit(RLIMIT_CORE, &no_core);
        /* A host without a handler of its own, whatever a sanitizer runtime installed. */
        struct sigaction by_default;
        memset(&by_default, 0, sizeof(by_default));
        by_default.sa_handler = SIG_DFL;
        sigemptyset(&by_default.sa_mask);
        (void)real_sigaction(SIGSEGV, &by_default, NULL);
        /* A store to a page that allows none: a real fault, which no sanitizer check takes for
         * its own (a null pointer would be). */
        volatile int *forbidden = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *forbidden = 0;
    }
    int group = how != NULL && strcmp(how, "group") == 0;
    (void)syscall(SYS_kill, group ? 0 : (long)syscall(SYS_getpid), SIGKILL);
    for (;;) {
        (void)pause();
    }
}

__attribute__((constructor)) static void own_group(void)
{
    if (getenv("COHPROBE_PROBE_OWN_GROUP") != NULL) {
        (void)setpgid(0, 0);
    }
}

static void (*real__exit)(int);

void _exit(int status)
{
    log_last_cycle();
    if (real__exit == NULL) {
        real__exit = (void (*)(int))dlsym(RTLD_NEXT, "_exit");
    }
    real__exit(status);
    for (;;) {
        (void)pause();
    }
}

__attribute__((destructor)) static void last_cycle_at_exit(void)
{
    log_last_cycle();
}

__attribute__((destructor)) static void die_at_exit(void)
{
    if (getenv("COHPROBE_PROBE_DIE_AT_EXIT") != NULL && in_root()) {
        die();
    }
}

static int writes_matched;

/* Whether the file open on fd has part in its path. */
static int fd_path_contains(int fd, const char *part)
{
    char link[40] = "/proc/self/fd/";
    size_t at = strlen(link);
    at += put_number(link + at, fd);
    link[at] = '\0';
    char path[4096];
    long length = (long)syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof(path) - 1);
    if (length <= 0) {
        return 0;
    }
    path[length] = '\0';
    return strstr(path, part) != NULL;
}

static int named_guardian(void)
{
    char name[17] = {0};
    return prctl(PR_GET_NAME, name, 0L, 0L, 0L) == 0 && strcmp(name, "dvfs-guardian") == 0;
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    const char *slow = getenv("COHPROBE_PROBE_SLOW_GUARDIAN");
    if (slow != NULL && named_guardian() && fd_path_contains(fd, "/sys/")) {
        long ms = strtol(slow, NULL, 10);
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    const char *die_at = getenv("COHPROBE_PROBE_DIE_AT_WRITE");
    if (die_at != NULL && in_root()) {
        char *part = NULL;
        long number = strtol(die_at, &part, 10);
        if (*part == ':' && fd_path_contains(fd, part + 1) && ++writes_matched == number) {
            die();
        }
    }
    return real_write(fd, buffer, count);
}

pid_t fork(void)
{
    if (!in_root()) {
        return real_fork();
    }
    int number = ++root_forks;
    const char *die_at = getenv("COHPROBE_PROBE_DIE_AT_FORK");
    if (die_at != NULL && strtol(die_at, NULL, 10) == number) {
        die();
    }
    const char *fail = getenv("COHPROBE_PROBE_FAIL_FORK");
    if (fail != NULL && in_list(fail, number)) {
        errno = EAGAIN;
        return -1;
    }
    pid_t pid = real_fork();
    if (pid > 0 && number <= ROOT_FORKS_KEPT) {
        root_children[number - 1] = pid;
    }
    return pid;
}

static int fork_number_of(pid_t child)
{
    for (int i = 0; i < ROOT_FORKS_KEPT; ++i) {
        if (root_children[i] == child) {
            return i + 1;
        }
    }
    return 0;
}

pid_t waitpid(pid_t pid, int *status, int options)
{
    pid_t reaped = (pid_t)syscall(SYS_wait4, pid, status, options, NULL);
    const char *fail = getenv("COHPROBE_PROBE_FAIL_WAITPID");
    if (reaped > 0 && fail != NULL && in_root() && in_list(fail, fork_number_of(reaped))) {
        errno = ECHILD;
        return -1;
    }
    return reaped;
}

/* Whether the root's SIGINT is handled by a function right now. */
static int sigint_caught;

int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    int result = real_sigaction(sig, act, old);
    const char *stop = getenv("COHPROBE_PROBE_STOP_IN_FINISH");
    if (result != 0 || stop == NULL || sig != SIGINT || act == NULL || !in_root()) {
        return result;
    }
    int was_caught = sigint_caught;
    sigint_caught = act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN;
    if (was_caught && act->sa_handler == SIG_DFL) {
        (void)syscall(SYS_kill, probe_root, (int)strtol(stop, NULL, 10));
    }
    return result;
}

/*
 * The engine makes its segment calls by number through syscall(), so that is where the moment
 * between a segment's creation and its marking for removal can be found.
 */
long syscall(long number, ...)
{
    static long (*real_syscall)(long, ...);
    if (real_syscall == NULL) {
        real_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    }
    /* Five arguments are taken, not six: every call made through here has five at most, and on
     * x86-64 a sixth would be read from the caller's stack, past what it passed (a fault that the
     * sanitizers report). */
    va_list args;
    va_start(args, number);
    long a[5];
    for (int i = 0; i < 5; ++i) {
        a[i] = va_arg(args, long);
    }
    va_end(args);
    long result = real_syscall(number, a[0], a[1], a[2], a[3], a[4], 0L);
    if (number != SYS_shmget || result < 0) {
        return result;
    }
    int saved_errno = errno;
    const char *pause_ms = getenv("COHPROBE_PROBE_PAUSE_AT_SHMGET");
    if (pause_ms != NULL) {
        log_event("window", 0);
        long ms = strtol(pause_ms, NULL, 10);
        struct timespec left = {ms / 1000, (ms % 1000) * 1000000};
        while (real_syscall(SYS_nanosleep, &left, &left) != 0 && errno == EINTR) {
        }
    }
    const char *stop = getenv("COHPROBE_PROBE_STOP_AT_SHMGET");
    if (stop != NULL) {
        (void)real_syscall(SYS_kill, (long)real_syscall(SYS_getpid), strtol(stop, NULL, 10));
    }
    errno = saved_errno;
    return result;
}

/*
 * Preloaded into the cohprobe command (and inherited by its pair and sub processes) to step the
 * wall clock under a run, as a device does that sets its clock from the network after boot:
 *   COHPROBE_CLOCK_STEP=SECONDS@MS  from MS milliseconds after the command was loaded on,
 *                                   gettimeofday, time and clock_gettime of CLOCK_REALTIME (and
 *                                   its coarse twin) read SECONDS more (a negative count: back);
 *                                   the monotonic clocks are left alone;
 *   COHPROBE_CLOCK_MONOTONIC_STEP=SECONDS@MS
 *                                   the same for clock_gettime of CLOCK_MONOTONIC (and its coarse
 *                                   twin) alone, forward only: a run's own limits then come that
 *                                   much sooner, which shows what run time a process was given
 *                                   without waiting it out; timers and sleeps are left alone;
 *   COHPROBE_CLOCK_ENDS=FILE        every process that ends through _exit (the pair processes and
 *                                   their sub processes) first appends "end PID PPID MS", MS
 *                                   being the milliseconds since the command was loaded.
 * The moment of loading is taken once, in the command; forked processes inherit it.
 * The clock may be read inside a signal handler: only async-signal-safe calls, no stdio, no
 * malloc, and the environment is read once, as the command is loaded.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long loaded_us;
static int stepping;
static long long step_s;
static long long step_after_us;
static int stepping_monotonic;
static long long monotonic_step_s;
static long long monotonic_step_after_us;
static const char *ends_path;

static int (*real_gettimeofday)(struct timeval *, void *);
static int (*real_clock_gettime)(clockid_t, struct timespec *);
static time_t (*real_time)(time_t *);
static void (*real__exit)(int);

/* Also called before the constructor has run, should another library's constructor read the
 * clock first. */
static void find_real_calls(void)
{
    if (real__exit != NULL) {
        return;
    }
    real_gettimeofday = (int (*)(struct timeval *, void *))dlsym(RTLD_NEXT, "gettimeofday");
    real_clock_gettime = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    real_time = (time_t(*)(time_t *))dlsym(RTLD_NEXT, "time");
    real__exit = (void (*)(int))dlsym(RTLD_NEXT, "_exit");
}

/* Through the C library, not syscall(): another preloaded probe may stand in for syscall(). */
static long long monotonic_us(void)
{
    struct timespec now = {0, 0};
    (void)real_clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* SECONDS@MS into *seconds and *after_us; 1 when the variable is there in that form. */
static int read_step_of(const char *name, long long *seconds, long long *after_us)
{
    const char *step = getenv(name);
    if (step == NULL) {
        return 0;
    }
    char *at = NULL;
    *seconds = strtoll(step, &at, 10);
    if (*at != '@') {
        return 0;
    }
    *after_us = strtoll(at + 1, NULL, 10) * 1000;
    return 1;
}

__attribute__((constructor)) static void read_step(void)
{
    find_real_calls();
    loaded_us = monotonic_us();
    ends_path = getenv("COHPROBE_CLOCK_ENDS");
    stepping = read_step_of("COHPROBE_CLOCK_STEP", &step_s, &step_after_us);
    stepping_monotonic = read_step_of("COHPROBE_CLOCK_MONOTONIC_STEP", &monotonic_step_s, &monotonic_step_after_us) &&
                         monotonic_step_s > 0;
}

static long long shift_s(void)
{
    return stepping && monotonic_us() - loaded_us >= step_after_us ? step_s : 0;
}

static long long monotonic_shift_s(void)
{
    return stepping_monotonic && monotonic_us() - loaded_us >= monotonic_step_after_us ? monotonic_step_s : 0;
}

int gettimeofday(struct timeval *restrict now, void *restrict zone)
{
    find_real_calls();
    int result = real_gettimeofday(now, zone);
    if (result == 0) {
        now->tv_sec += (time_t)shift_s();
    }
    return result;
}

int clock_gettime(clockid_t clock, struct timespec *now)
{
    find_real_calls();
    int result = real_clock_gettime(clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        now->tv_sec += (time_t)shift_s();
    }
    if (result == 0 && (clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_COARSE)) {
        now->tv_sec += (time_t)monotonic_shift_s();
    }
    return result;
}

time_t time(time_t *now)
{
    find_real_calls();
    time_t shifted = real_time(NULL) + (time_t)shift_s();
    if (now != NULL) {
        *now = shifted;
    }
    return shifted;
}

static size_t put_number(char *out, long long value)
{
    char digits[24];
    size_t n = 0;
    size_t at = 0;
    if (value < 0) {
        out[at++] = '-';
        value = -value;
    }
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        out[at++] = digits[--n];
    }
    return at;
}

void _exit(int status)
{
    if (ends_path != NULL) {
        char line[96];
        size_t at = 0;
        memcpy(line, "end ", 4);
        at = 4;
        at += put_number(line + at, (long long)getpid());
        line[at++] = ' ';
        at += put_number(line + at, (long long)getppid());
        line[at++] = ' ';
        at += put_number(line + at, (monotonic_us() - loaded_us) / 1000);
        line[at++] = '\n';
        int fd = open(ends_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, line, at);
            (void)close(fd);
        }
    }
    find_real_calls();
    real__exit(status);
    for (;;) {
        (void)pause();
    }
}

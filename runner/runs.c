/* The runs: the library's own code tests; this side catches the stop and collects the figures. */
#define _GNU_SOURCE
#include "runs.h"

#include "device_check.h"
#include "every_cpu.h"
#include "library_lines.h"
#include "progress.h"
#include "quiet_thread.h"
#include "self_check.h"
#include "storm.h"
#include "timeline.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop_signal_seen;
static const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

static void on_stop_signal(int signal_number)
{
    if (stop_signal_seen == 0) {
        stop_signal_seen = signal_number;
    }
}

void catch_stop_signals(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_stop_signal;
    (void)sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof(stop_signals) / sizeof(stop_signals[0]); ++i) {
        struct sigaction previous;
        if (stop_signals[i] == SIGHUP && sigaction(SIGHUP, NULL, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        (void)sigaction(stop_signals[i], &action, NULL);
    }
    /* A mask inherited from the caller must not hold a stop back for the whole run. */
    sigset_t stops;
    (void)sigemptyset(&stops);
    for (size_t i = 0; i < sizeof(stop_signals) / sizeof(stop_signals[0]); ++i) {
        (void)sigaddset(&stops, stop_signals[i]);
    }
    (void)sigprocmask(SIG_UNBLOCK, &stops, NULL);
}

/* The pair mode's figures as the child last saw them, in memory shared with it: a sequence count
 * that is odd while the child writes, so that a reader never takes half of an update. */
struct pair_channel {
    uint32_t sequence;
    int32_t have;
    cci_pair_figures figures;
    /* Written once, by the child's stop handler, as the child ends. */
    int32_t have_last;
    cci_pair_figures last;
};

static struct pair_channel *channel_page;

int pair_figures_so_far(cci_pair_figures *figures)
{
    if (channel_page == NULL) {
        return -1;
    }
    if (__atomic_load_n(&channel_page->have_last, __ATOMIC_ACQUIRE)) {
        *figures = channel_page->last;
        return 0;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint32_t before = __atomic_load_n(&channel_page->sequence, __ATOMIC_ACQUIRE);
        if (before % 2 == 0 && __atomic_load_n(&channel_page->have, __ATOMIC_ACQUIRE)) {
            cci_pair_figures copy = channel_page->figures;
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(&channel_page->sequence, __ATOMIC_RELAXED) == before) {
                *figures = copy;
                return 0;
            }
        }
        (void)sched_yield();
    }
    return -1;
}

/* In the child: the figures so far into the shared page, five times a second. */
static void *publish_figures(void *unused)
{
    (void)unused;
    for (;;) {
        cci_pair_figures figures;
        if (get_cci_pair_figures_so_far(&figures) == 0) {
            __atomic_store_n(&channel_page->sequence, channel_page->sequence + 1, __ATOMIC_RELEASE);
            __atomic_thread_fence(__ATOMIC_RELEASE);
            channel_page->figures = figures;
            __atomic_store_n(&channel_page->have, 1, __ATOMIC_RELEASE);
            __atomic_store_n(&channel_page->sequence, channel_page->sequence + 1, __ATOMIC_RELEASE);
        }
        struct timespec step = {0, 200000000L};
        (void)nanosleep(&step, NULL);
    }
    return NULL;
}

/* In the child: the figures as they stand when the stop comes, then the end the stop means. */
static void on_child_stop(int signal_number)
{
    cci_pair_figures figures;
    if (get_cci_pair_figures_so_far(&figures) == 0) {
        channel_page->last = figures;
        __atomic_store_n(&channel_page->have_last, 1, __ATOMIC_RELEASE);
    }
    (void)signal(signal_number, SIG_DFL);
    (void)raise(signal_number);
}

struct pair_message {
    int32_t result;
    int32_t have_figures;
    cci_pair_figures figures;
};

/* The child ends with the runner, whatever ends the runner; the library's sub process ends with
 * the child in turn. The publishing thread holds every signal: the pair test's own signals are
 * the main thread's. */
static void pair_child(const struct options *options, int channel, pid_t runner, const sigset_t *held)
{
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != runner) {
        _exit(1);
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_child_stop;
    (void)sigfillset(&action.sa_mask);
    for (size_t i = 0; i < sizeof(stop_signals) / sizeof(stop_signals[0]); ++i) {
        (void)sigaction(stop_signals[i], &action, NULL);
    }
    pthread_t publisher;
    (void)start_quiet_thread(&publisher, publish_figures);
    (void)pthread_sigmask(SIG_SETMASK, held, NULL);
    struct pair_message message;
    memset(&message, 0, sizeof(message));
    message.result = cci_main(options->cpux, options->cpuy, options->seconds);
    message.have_figures = get_cci_last_pair_figures(&message.figures) == 0;
    (void)fflush(NULL);
    (void)write(channel, &message, sizeof(message));
    _exit(0);
}

/* Waits for the pair test's child, passing a stop on to it; 1 when a stop was passed on. */
static int wait_pair_child(pid_t child, int *status)
{
    int stop_sent = 0;
    for (;;) {
        pid_t got = waitpid(child, status, WNOHANG);
        if (got == child || (got < 0 && errno != EINTR)) {
            return stop_sent;
        }
        if (stop_signal_seen != 0 && !stop_sent) {
            (void)kill(child, SIGTERM);
            stop_sent = 1;
        }
        struct timespec step = {0, 20000000L};
        (void)nanosleep(&step, NULL);
    }
}

/* A child that gave no figures at its end: those it had published, as it was stopped or lost. */
static void take_pair_end(const struct options *options, struct outcome *outcome, int stop_sent, int status)
{
    outcome->pair.cpux = options->cpux;
    outcome->pair.cpuy = options->cpuy;
    cci_pair_figures so_far;
    if (pair_figures_so_far(&so_far) == 0) {
        outcome->pair = so_far;
        outcome->pair_known = 1;
    } else {
        outcome->pair.elapsed_usec = run_clock_usec();
    }
    outcome->pair.outcome = stop_sent ? CCI_PAIR_STOPPED : CCI_PAIR_LOST;
    outcome->pair.wait_status = status;
}

/* The pair test runs in a child, which a stop signal can end at once; its figures come back
 * through a pipe at its end, and through a shared page while it runs. */
void run_pair(const struct options *options, struct outcome *outcome)
{
    int channel[2];
    void *page = mmap(NULL, sizeof(struct pair_channel), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED || pipe(channel) != 0) {
        /* The pair never starts: it is recorded as such, on the CPUs asked, with the reason. */
        char line[128];
        (void)snprintf(line, sizeof(line), "no channel for the pair test's figures: %s", strerror(errno));
        (void)fprintf(stderr, "%s: %s\n", program, line);
        library_lines_note(line, 0);
        if (page != MAP_FAILED) {
            (void)munmap(page, sizeof(struct pair_channel));
        }
        outcome->pair.cpux = options->cpux;
        outcome->pair.cpuy = options->cpuy;
        outcome->pair.outcome = CCI_PAIR_LOST;
        return;
    }
    channel_page = page;
    (void)fflush(NULL);
    sigset_t stops;
    sigset_t held;
    (void)sigemptyset(&stops);
    for (size_t i = 0; i < sizeof(stop_signals) / sizeof(stop_signals[0]); ++i) {
        (void)sigaddset(&stops, stop_signals[i]);
    }
    (void)sigprocmask(SIG_BLOCK, &stops, &held);
    pid_t runner = getpid();
    pid_t child = fork();
    if (child == 0) {
        (void)close(channel[0]);
        pair_child(options, channel[1], runner, &held);
    }
    int fork_error = errno;
    (void)sigprocmask(SIG_SETMASK, &held, NULL);
    (void)close(channel[1]);
    if (child < 0) {
        char line[128];
        (void)snprintf(line, sizeof(line), "cannot create the pair test's process: %s", strerror(fork_error));
        (void)fprintf(stderr, "%s: %s\n", program, line);
        library_lines_note(line, 0);
        (void)close(channel[0]);
        outcome->pair.cpux = options->cpux;
        outcome->pair.cpuy = options->cpuy;
        outcome->pair.outcome = CCI_PAIR_LOST;
        return;
    }
    int status = 0;
    int stop_sent = wait_pair_child(child, &status);
    struct pair_message message;
    memset(&message, 0, sizeof(message));
    ssize_t got = read(channel[0], &message, sizeof(message));
    (void)close(channel[0]);
    if (got == (ssize_t)sizeof(message) && message.have_figures) {
        outcome->pair = message.figures;
        outcome->pair_known = 1;
        outcome->passed = message.result == 0;
        return;
    }
    take_pair_end(options, outcome, stop_sent, status);
}

int stop_seen(void)
{
    return stop_signal_seen != 0;
}

void run_pressure(const struct options *options, struct outcome *outcome)
{
    int32_t result = options->storm       ? cci_pressure_storm(options->seconds, options->dwell_usec)
                     : options->every_cpu ? cci_pressure_every_cpu(options->seconds)
                                          : cci_pressure(options->seconds);
    outcome->passed = result == 0;
    if (get_cci_pressure_figures(&outcome->pressure) != 0) {
        memset(&outcome->pressure, 0, sizeof(outcome->pressure));
    }
    if (outcome->pressure.state == CCI_RUN_STOPPED && stop_signal_seen == 0) {
        stop_signal_seen = outcome->pressure.stop_signal;
    }
    outcome->refused = outcome->pressure.state == CCI_RUN_REFUSED;
    outcome->domains_known = get_cci_domain_figures(&outcome->domains) == 0;
    if (options->storm) {
        take_storm_figures(outcome);
    }
    if (options->every_cpu) {
        take_rotation_figures(outcome);
    }
}

/* A pressure run lasts whole sweep passes: a time shorter than one is said before it starts. */
static void say_short_time(const struct options *options)
{
    int64_t pass_usec = sweep_pass_usec();
    if (options->mode == MODE_PRESSURE && !options->storm && (int64_t)options->seconds * 1000000 < pass_usec) {
        (void)fprintf(stderr, "%s: --time %u is shorter than one sweep pass (%.1f s here): the run lasts one pass\n",
                      program, options->seconds, (double)pass_usec / 1e6);
    }
}

void run_tests(const struct options *options, struct outcome *outcome)
{
    outcome->have_temp_start = get_highest_temp(&outcome->temp_start) == 0;
    run_clock_start();
    int runs = !outcome->skipped && !outcome->check_error;
    if (runs && stop_signal_seen != 0) {
        /* A stop that came during the checks: nothing was started, nothing to put back. */
        outcome->stopped_early = 1;
    } else if (runs) {
        say_short_time(options);
        (void)start_progress(options);
        timeline_start(options);
        if (options->mode == MODE_SELF_CHECK) {
            run_self_check(options, outcome);
        } else if (options->mode == MODE_PAIR) {
            run_pair(options, outcome);
        } else {
            run_pressure(options, outcome);
        }
        timeline_stop();
        stop_progress();
    }
    outcome->elapsed_usec = run_clock_usec();
    outcome->have_temp_end = get_highest_temp(&outcome->temp_end) == 0;
    outcome->stop_signal = stop_signal_seen;
    outcome->stopped = stop_signal_seen != 0;
    if (outcome->stopped) {
        outcome->passed = 0;
        outcome->stopped_early = outcome->stopped_early || (!runs && !outcome->check_error);
    }
}

int end_status(const struct outcome *outcome, int record_lost)
{
    if (outcome->stopped) {
        /* Ended by the signal that stopped it, as the command is: a shell sees 128 + N. */
        (void)signal(outcome->stop_signal, SIG_DFL);
        sigset_t stop;
        (void)sigemptyset(&stop);
        (void)sigaddset(&stop, outcome->stop_signal);
        (void)sigprocmask(SIG_UNBLOCK, &stop, NULL);
        (void)raise(outcome->stop_signal);
        return EXIT_FAIL;
    }
    if (record_lost || outcome->check_error) {
        return EXIT_FAIL;
    }
    if (outcome->skipped) {
        return EXIT_SKIP;
    }
    return outcome->passed ? EXIT_PASS : EXIT_FAIL;
}

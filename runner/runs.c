/* The runs: the library's own code tests; this side catches the stop and collects the figures. */
#define _GNU_SOURCE
#include "runs.h"

#include "progress.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop_signal_seen;

static void on_stop_signal(int signal_number)
{
    if (stop_signal_seen == 0) {
        stop_signal_seen = signal_number;
    }
}

static void catch_stop_signals(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_stop_signal;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGINT, &action, NULL);
    (void)sigaction(SIGTERM, &action, NULL);
}

struct pair_message {
    int32_t result;
    int32_t have_figures;
    cci_pair_figures figures;
};

static void pair_child(const struct options *options, int channel)
{
    (void)signal(SIGINT, SIG_DFL);
    (void)signal(SIGTERM, SIG_DFL);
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

/* The pair test runs in a child, which a stop signal can end at once; its figures come back
 * through a pipe. The library's pair test leaves nothing behind when its process is ended. */
static void run_pair(const struct options *options, struct outcome *outcome)
{
    int channel[2];
    if (pipe(channel) != 0) {
        (void)fprintf(stderr, "%s: no pipe for the pair test: %s\n", program, strerror(errno));
        return;
    }
    (void)fflush(NULL);
    pid_t child = fork();
    if (child == 0) {
        (void)close(channel[0]);
        pair_child(options, channel[1]);
    }
    (void)close(channel[1]);
    if (child < 0) {
        (void)fprintf(stderr, "%s: cannot start the pair test: %s\n", program, strerror(errno));
        (void)close(channel[0]);
        return;
    }
    int status = 0;
    int stop_sent = wait_pair_child(child, &status);
    struct pair_message message;
    memset(&message, 0, sizeof(message));
    ssize_t got = read(channel[0], &message, sizeof(message));
    (void)close(channel[0]);
    outcome->pair.cpux = options->cpux;
    outcome->pair.cpuy = options->cpuy;
    if (got == (ssize_t)sizeof(message) && message.have_figures) {
        outcome->pair = message.figures;
        outcome->pair_known = 1;
        outcome->passed = message.result == 0;
        return;
    }
    outcome->pair.outcome = stop_sent ? CCI_PAIR_STOPPED : CCI_PAIR_LOST;
    outcome->pair.wait_status = status;
    outcome->pair.elapsed_usec = run_clock_usec();
}

static void run_pressure(const struct options *options, struct outcome *outcome)
{
    int32_t result = cci_pressure(options->seconds);
    outcome->passed = result == 0;
    if (get_cci_pressure_figures(&outcome->pressure) != 0) {
        memset(&outcome->pressure, 0, sizeof(outcome->pressure));
    }
    if (outcome->pressure.state == CCI_RUN_STOPPED && stop_signal_seen == 0) {
        stop_signal_seen = outcome->pressure.stop_signal;
    }
}

void run_tests(const struct options *options, struct outcome *outcome)
{
    outcome->have_temp_start = get_highest_temp(&outcome->temp_start) == 0;
    run_clock_start();
    if (!outcome->skipped) {
        catch_stop_signals();
        (void)start_progress(options);
        /* A stop that came during the checks: nothing was started, nothing to put back. */
        if (stop_signal_seen != 0) {
            outcome->pair.cpux = options->cpux;
            outcome->pair.cpuy = options->cpuy;
        } else if (options->mode == MODE_PAIR) {
            run_pair(options, outcome);
        } else {
            run_pressure(options, outcome);
        }
        stop_progress();
    }
    outcome->elapsed_usec = run_clock_usec();
    outcome->have_temp_end = get_highest_temp(&outcome->temp_end) == 0;
    outcome->stop_signal = stop_signal_seen;
    outcome->stopped = stop_signal_seen != 0;
    if (outcome->stopped) {
        outcome->passed = 0;
    }
}

int end_status(const struct outcome *outcome)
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
    if (outcome->skipped) {
        return EXIT_SKIP;
    }
    return outcome->passed ? EXIT_PASS : EXIT_FAIL;
}

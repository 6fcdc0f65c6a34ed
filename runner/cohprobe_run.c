/*
 * cohprobe-run: the pair test and the pressure run for test harnesses. A host program of the
 * library's C interface: the library's own code runs the tests; this program checks the
 * arguments, decides whether the device offers anything to test, shows progress, and gives the
 * figures as text, KTAP or JSON with kselftest's exit statuses.
 */
#define _GNU_SOURCE
#include "cohprobe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* kselftest's exit statuses, and the usual one for a usage error. */
enum { EXIT_PASS = 0, EXIT_FAIL = 1, EXIT_USAGE = 2, EXIT_SKIP = 4 };

/* MODE_NONE is the parser's starting value and is refused at its end, so the code after
   parse_options meets only the other two. */
enum mode { MODE_NONE, MODE_PAIR, MODE_PRESSURE };
enum format { FORMAT_TEXT, FORMAT_KTAP, FORMAT_JSON };

#define JSON_SCHEMA_VERSION 1
#define DEFAULT_SECONDS 10u
#define CPU_DIR "/sys/devices/system/cpu"

static const char program[] = "cohprobe-run";

/* Filled by parse_options; cpux and cpuy get a value from --pair alone and belong to that mode. */
struct options {
    enum mode mode;
    int cpux;
    int cpuy;
    uint32_t seconds;
    enum format format;
    int progress;
};

/* What the run gives back, whichever mode ran. */
struct outcome {
    /* Stays 0 from main's memset until a run reports success, so a run that breaks off early
       counts as failed. */
    int passed;
    int stopped;
    int stop_signal;
    int skipped;
    /* A longer reason is cut to 255 characters by skip(). */
    char skip_reason[256];
    /* Time from run_start until the run and the progress thread have ended; each pair's figures
       carry an elapsed time of their own. */
    int64_t elapsed_usec;
    /* Tells a reading that failed from a real value of 0; the JSON output prints null for the
       former. */
    int have_temp_start;
    int32_t temp_start;
    int have_temp_end;
    int32_t temp_end;
    /* The pair mode's one pair; in the pressure mode the run's own figures. */
    int pair_known;
    /* While pair_known is 0, only the CPUs, the outcome, the wait status and the elapsed time can
       be filled in; the other figures are zeros and no measurement. */
    cci_pair_figures pair;
    cci_pressure_figures pressure;
};

/* The first stop signal's number, 0 while there was none. The handler writes it, run_pair polls
   it, run_pressure may fill it from the library's figures, and main ends the program by it. */
static volatile sig_atomic_t stop_signal_seen;
/* Main sets it once the run is over; the progress thread looks at it about every 100 ms and then
   ends. */
static volatile int progress_done;
/* Set by main before the progress thread starts, so the thread reads it without a lock. */
static struct timespec run_start;
/* Points at main's own options, which outlive the thread because main joins it before returning. */
static const struct options *progress_options;

/* Only stores a number, as little else is allowed in a signal handler. The first signal wins: a
   SIGTERM after a SIGINT does not change the signal that the program finally ends by. */
static void on_stop_signal(int signal_number)
{
    if (stop_signal_seen == 0) {
        stop_signal_seen = signal_number;
    }
}

static int64_t usec_since(const struct timespec *start)
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    /* The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s is 2 * 1000000 -
       800000 = 1200000. */
    return (int64_t)(now.tv_sec - start->tv_sec) * 1000000 + (now.tv_nsec - start->tv_nsec) / 1000;
}

/* ---- arguments ------------------------------------------------------------------------------ */

static int usage_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    (void)fprintf(stderr, "%s: ", program);
    (void)vfprintf(stderr, format, args);
    (void)fputs(" (see --help)\n", stderr);
    va_end(args);
    return EXIT_USAGE;
}

/* Plain decimal digits only: no sign, no blanks, no trailing text, at most max. */
static int parse_number(const char *text, unsigned long long max, unsigned long long *value)
{
    if (text == NULL || *text == '\0') {
        return -1;
    }
    unsigned long long result = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return -1;
        }
        /* The limit is tested after every digit, so result is at most max before it is multiplied.
           With the callers' limits of 1023 and UINT32_MAX the product cannot overflow 64 bits. For
           a limit of 1023, "1024" passes 102 and is refused at the last digit; leading zeros are
           accepted. */
        result = result * 10 + (unsigned long long)(*c - '0');
        if (result > max) {
            return -1;
        }
    }
    *value = result;
    return 0;
}

static int parse_pair(const char *text, int *cpux, int *cpuy)
{
    const char *comma = strchr(text, ',');
    /* At most 15 characters may stand before the comma, which leaves one byte of first for the
       terminator. */
    if (comma == NULL || comma - text >= 16) {
        return -1;
    }
    char first[16];
    /* Only the first number needs a copy, as it ends at the comma; the second ends with the text
       itself. A further comma, as in "1,2,3", is refused because parse_number then sees "2,3". */
    memcpy(first, text, (size_t)(comma - text));
    first[comma - text] = '\0';
    unsigned long long x = 0;
    unsigned long long y = 0;
    if (parse_number(first, 1023, &x) != 0 || parse_number(comma + 1, 1023, &y) != 0) {
        return -1;
    }
    *cpux = (int)x;
    *cpuy = (int)y;
    return 0;
}

static void print_help(void)
{
    (void)printf("usage: %s (--pair X,Y | --pressure) [--time SECONDS] [--format text|ktap|json] [--progress]\n"
                 "       %s --help | --version\n"
                 "\n"
                 "  --pair X,Y        the pair test on CPUs X and Y (two different CPUs of the device)\n"
                 "  --pressure        the pressure run: every CCI pair at once beside the frequency sweep\n"
                 "  --time SECONDS    how long to test, in whole seconds (default %u)\n"
                 "  --format FORMAT   text (default), ktap or json, on standard output\n"
                 "  --progress        progress on standard error once a second (the default when standard\n"
                 "                    error is a terminal)\n"
                 "  --help            this text\n"
                 "  --version         the program's and the library's version\n"
                 "\n"
                 "Exit status: 0 pass, 1 fail, 2 usage error, 4 skip (nothing to test on this device);\n"
                 "ended by SIGINT or SIGTERM, it puts the device back, prints the figures so far marked as\n"
                 "stopped and ends by that signal.\n",
                 program, program, DEFAULT_SECONDS);
}

/* 0 when the options are usable, else the exit status to end with (after its line). */
static int parse_options(int argc, char *argv[], struct options *options, int *done)
{
    /* The letters serve as return values for the long options only. The option string given to
       getopt_long names no short options, so -p is not accepted for --pair. */
    enum {
        OPT_PAIR = 'p',
        OPT_PRESSURE = 'P',
        OPT_TIME = 't',
        OPT_FORMAT = 'f',
        OPT_PROGRESS = 'g',
        OPT_HELP = 'h',
        OPT_VERSION = 'V'
    };
    static const struct option long_options[] = {
        {"pair", required_argument, NULL, OPT_PAIR},   {"pressure", no_argument, NULL, OPT_PRESSURE},
        {"time", required_argument, NULL, OPT_TIME},   {"format", required_argument, NULL, OPT_FORMAT},
        {"progress", no_argument, NULL, OPT_PROGRESS}, {"help", no_argument, NULL, OPT_HELP},
        {"version", no_argument, NULL, OPT_VERSION},   {NULL, 0, NULL, 0},
    };
    options->mode = MODE_NONE;
    options->seconds = DEFAULT_SECONDS;
    options->format = FORMAT_TEXT;
    options->progress = 0;
    *done = 0;
    /* Keeps getopt_long from printing its own messages; usage_error words them all. */
    opterr = 0;
    int option;
    /* "+" stops at the first argument that is no option, so that it is reported; ":" tells a
     * missing value from an unknown option. */
    while ((option = getopt_long(argc, argv, "+:", long_options, NULL)) != -1) {
        unsigned long long value = 0;
        switch (option) {
        case OPT_PAIR:
            /* Both cases test for the other mode, so the order of the two options does not matter.
               A repeated --pair is allowed, and the last one counts. */
            if (options->mode == MODE_PRESSURE) {
                return usage_error("--pair and --pressure exclude each other");
            }
            if (parse_pair(optarg, &options->cpux, &options->cpuy) != 0) {
                return usage_error("--pair takes two CPU numbers as X,Y, not '%s'", optarg);
            }
            if (options->cpux == options->cpuy) {
                return usage_error("--pair needs two different CPUs, not %d twice", options->cpux);
            }
            options->mode = MODE_PAIR;
            break;
        case OPT_PRESSURE:
            if (options->mode == MODE_PAIR) {
                return usage_error("--pair and --pressure exclude each other");
            }
            options->mode = MODE_PRESSURE;
            break;
        case OPT_TIME:
            /* 0 is accepted. The limit also makes the cast to uint32_t below lossless. */
            if (parse_number(optarg, UINT32_MAX, &value) != 0) {
                return usage_error("--time takes whole seconds from 0 to %" PRIu32 ", not '%s'", UINT32_MAX, optarg);
            }
            options->seconds = (uint32_t)value;
            break;
        case OPT_FORMAT:
            if (strcmp(optarg, "text") == 0) {
                options->format = FORMAT_TEXT;
            } else if (strcmp(optarg, "ktap") == 0) {
                options->format = FORMAT_KTAP;
            } else if (strcmp(optarg, "json") == 0) {
                options->format = FORMAT_JSON;
            } else {
                return usage_error("--format is text, ktap or json, not '%s'", optarg);
            }
            break;
        case OPT_PROGRESS:
            /* Can only switch progress on; main also shows it when standard error is a terminal. */
            options->progress = 1;
            break;
        /* Ends the parsing at once: a bad option before it has already been reported, one after it
           is not looked at. The status is 0 as for a normal parse, so done is what tells main to
           stop. */
        case OPT_HELP:
            print_help();
            *done = 1;
            return EXIT_PASS;
        case OPT_VERSION:
            (void)printf("%s %s (library %s)\n", program, COHPROBE_VERSION_TEXT, get_cohprobe_version());
            *done = 1;
            return EXIT_PASS;
        case ':':
            /* getopt_long has already stepped past the option that lacks its value, so it is found
               at optind - 1. */
            return usage_error("%s needs a value", argv[optind - 1]);
        default:
            /* For a known long option given a value it does not take, as in --pressure=1,
               getopt_long leaves that option's value in optopt; for an unknown long option it
               leaves 0. */
            if (optopt != 0) {
                return usage_error("%s takes no value", argv[optind - 1]);
            }
            return usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    /* The "+" made the parsing stop here, so "--pair 0,4 5" is reported for its "5" and not run
       with the rest ignored. */
    if (optind < argc) {
        return usage_error("unexpected argument '%s'", argv[optind]);
    }
    if (options->mode == MODE_NONE) {
        return usage_error("give --pair X,Y or --pressure");
    }
    return 0;
}

/* ---- what the device offers ------------------------------------------------------------------ */

static int count_cpus(void)
{
    DIR *directory = opendir(CPU_DIR);
    if (directory == NULL) {
        return 0;
    }
    int count = 0;
    const struct dirent *entry;
    while ((entry = readdir(directory)) != NULL) {
        unsigned long long number = 0;
        if (strncmp(entry->d_name, "cpu", 3) == 0 && parse_number(entry->d_name + 3, 1023, &number) == 0) {
            ++count;
        }
    }
    (void)closedir(directory);
    return count;
}

static int cpu_exists(int cpu)
{
    char path[64];
    (void)snprintf(path, sizeof(path), CPU_DIR "/cpu%d", cpu);
    return access(path, F_OK) == 0;
}

/* Only records the reason and the flag; the caller has to return by itself, and main then leaves
   the run out. */
static void skip(struct outcome *outcome, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    (void)vsnprintf(outcome->skip_reason, sizeof(outcome->skip_reason), format, args);
    va_end(args);
    outcome->skipped = 1;
}

/* A pressure run needs a pair to test, and frequency lists and limits it may write: without them
 * it would only wait beside its pairs, or fail on the first write. */
static void check_pressure_device(struct outcome *outcome)
{
    const cpu_topo_config *topo = &g_cpu_topo_config;
    /* The cast turns a negative index into a huge number, so one comparison refuses both ends of
       the range. */
    if (topo->cci_pair_num == 0 || (uint32_t)g_index >= topo->cci_pair_num) {
        skip(outcome, "the topology gives no CCI pair to test");
        return;
    }
    /* Each present cluster is checked through its first CPU alone. */
    for (int index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        if (!topo->has_cluster[index]) {
            continue;
        }
        char path[128];
        unsigned cpu = topo->coreid_start[index];
        (void)snprintf(path, sizeof(path), CPU_DIR "/cpu%u/cpufreq/scaling_available_frequencies", cpu);
        if (access(path, R_OK) != 0) {
            skip(outcome, "no cpufreq frequency list for CPU %u, nothing to sweep", cpu);
            return;
        }
        /* Both limits have to open for writing; the first one refused ends the whole check with
           its reason. */
        static const char *const limits[] = {"scaling_max_freq", "scaling_min_freq"};
        for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); ++i) {
            (void)snprintf(path, sizeof(path), CPU_DIR "/cpu%u/cpufreq/%s", cpu, limits[i]);
            /* Opening for writing writes nothing: a sysfs store happens on write alone. */
            int fd = open(path, O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                /* Copied at once, because later library calls may change errno before the message
                   is made. */
                int error = errno;
                skip(outcome, "not allowed to write %s (%s); the pressure run needs root", path, strerror(error));
                return;
            }
            (void)close(fd);
        }
    }
}

/* ---- progress ------------------------------------------------------------------------------- */

static void print_progress(void)
{
    /* The line is put together here and printed by one call, so that other output on standard
       error is less likely to land in the middle of it. */
    char line[512];
    size_t used = 0;
    int64_t elapsed = usec_since(&run_start) / 1000000;
    /* Turns negative when a run goes on past the requested time; the line then shows 0 s left. */
    int64_t left = (int64_t)progress_options->seconds - elapsed;
    int n = snprintf(line, sizeof(line), "%s: %lld s elapsed, %lld s left", program, (long long)elapsed,
                     (long long)(left > 0 ? left : 0));
    used = n > 0 ? (size_t)n : 0;
    cci_pressure_figures figures;
    /* In the pair mode the test runs in a child process, so this process has no pair figures to
       show and the line holds times and temperature only. */
    if (progress_options->mode == MODE_PRESSURE && get_cci_pressure_figures(&figures) == 0 &&
        figures.state == CCI_RUN_RUNNING) {
        for (uint32_t i = figures.first_pair; i < figures.pair_end && i < COHPROBE_PAIR_SLOTS; ++i) {
            n = snprintf(line + used, sizeof(line) - used, "; pair %d,%d: %llu cycles", figures.pairs[i].cpux,
                         figures.pairs[i].cpuy, (unsigned long long)figures.pairs[i].cycles);
            /* snprintf returns the length it wanted, not the length it wrote. A piece that did not
               fit is therefore not counted, and the next piece is written over it from the same
               place; used stays below the size of line. */
            used = n > 0 && (size_t)n < sizeof(line) - used ? used + (size_t)n : used;
        }
        /* Shown as passes + 1, so that the display starts at pass 1 and not at 0. */
        n = snprintf(line + used, sizeof(line) - used, "; sweep pass %u", figures.sweep.passes + 1);
        used = n > 0 && (size_t)n < sizeof(line) - used ? used + (size_t)n : used;
    }
    int32_t temp = 0;
    if (get_highest_temp(&temp) == 0) {
        /* The reading is in thousandths of a degree: 45600 prints as 45.6 C. */
        n = snprintf(line + used, sizeof(line) - used, "; highest %.1f C", (double)temp / 1000.0);
        used = n > 0 && (size_t)n < sizeof(line) - used ? used + (size_t)n : used;
    }
    (void)fprintf(stderr, "%s\n", line);
}

static void *progress_main(void *unused)
{
    (void)unused;
    /* The next due time moves on by a full second from the previous due time, not from the moment
       of printing, so delays do not add up over a long run. */
    int64_t next = 1000000;
    while (!progress_done) {
        /* Short steps instead of one sleep of a second, so that main's join does not wait long
           after the run has ended. */
        struct timespec step = {0, 100000000L};
        (void)nanosleep(&step, NULL);
        /* progress_done is tested again because the run may have ended during the sleep. */
        if (!progress_done && usec_since(&run_start) >= next) {
            print_progress();
            next += 1000000;
        }
    }
    return NULL;
}

/* Every signal held in the thread: the stop signals belong to the run in the main thread. */
static int start_progress(pthread_t *thread)
{
    sigset_t all;
    sigset_t previous;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &previous);
    /* A new thread inherits its creator's signal mask, so the block has to be in place before this
       call and is lifted after it. A signal that arrives in between stays pending and reaches the
       main thread afterwards. An error is returned to main, which then runs without progress. */
    int result = pthread_create(thread, NULL, progress_main, NULL);
    (void)pthread_sigmask(SIG_SETMASK, &previous, NULL);
    return result;
}

/* ---- the runs ------------------------------------------------------------------------------- */

struct pair_message {
    /* The value cci_main returned, 0 for a pass. The struct crosses the pipe as raw bytes, which
       works because the forked child shares the parent's layout. */
    int32_t result;
    int32_t have_figures;
    cci_pair_figures figures;
};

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
    /* Buffered output is flushed just before, since the child would get a copy of it and print it
       a second time with its own flush. */
    pid_t child = fork();
    /* The child goes back to the default action for both signals: the inherited handler would only
       note the number and let the test run on. */
    if (child == 0) {
        (void)signal(SIGINT, SIG_DFL);
        (void)signal(SIGTERM, SIG_DFL);
        (void)close(channel[0]);
        struct pair_message message;
        /* Zeroed first, so that no leftover stack bytes go through the pipe when there are no
           figures to send. */
        memset(&message, 0, sizeof(message));
        message.result = cci_main(options->cpux, options->cpuy, options->seconds);
        message.have_figures = get_cci_last_pair_figures(&message.figures) == 0;
        (void)fflush(NULL);
        (void)write(channel[1], &message, sizeof(message));
        /* _exit leaves out the exit handlers inherited from the parent. The status is 0 whatever
           the test found, because the verdict travels in the message. */
        _exit(0);
    }
    (void)close(channel[1]);
    if (child < 0) {
        (void)fprintf(stderr, "%s: cannot start the pair test: %s\n", program, strerror(errno));
        (void)close(channel[0]);
        return;
    }
    int stop_sent = 0;
    int status = 0;
    /* Polls in steps of 20 ms instead of blocking in waitpid, so that a stop signal seen by this
       process is passed on to the child promptly. The pipe is read only after the child has ended,
       which requires the message to fit into the pipe's buffer; a larger one would leave the child
       stuck in its write. */
    for (;;) {
        pid_t got = waitpid(child, &status, WNOHANG);
        /* waitpid gives 0 while the child still runs. An error other than EINTR ends the loop too,
           as waiting longer would not help. */
        if (got == child || (got < 0 && errno != EINTR)) {
            break;
        }
        /* Needed when the signal was sent to this process alone. The child gets SIGTERM whichever
           signal came, and gets it once. */
        if (stop_signal_seen != 0 && !stop_sent) {
            (void)kill(child, SIGTERM);
            stop_sent = 1;
        }
        struct timespec step = {0, 20000000L};
        (void)nanosleep(&step, NULL);
    }
    struct pair_message message;
    memset(&message, 0, sizeof(message));
    /* This process closed its own write end after the fork; if it still held it, a child that died
       without writing would leave this read waiting instead of giving end of file. */
    ssize_t got = read(channel[0], &message, sizeof(message));
    (void)close(channel[0]);
    /* Set before the message is looked at, so that the output names the right CPUs even when no
       figures came back. */
    outcome->pair.cpux = options->cpux;
    outcome->pair.cpuy = options->cpuy;
    /* Figures count only when the whole message arrived and the child marked them as valid. They
       are kept even if a stop signal came meanwhile; main then withdraws the pass. */
    if (got == (ssize_t)sizeof(message) && message.have_figures) {
        outcome->pair = message.figures;
        outcome->pair_known = 1;
        outcome->passed = message.result == 0;
        return;
    }
    /* No usable figures came back: stopped when this process had sent its signal, lost otherwise.
       The raw waitpid status is kept for the JSON output, and the time has to be measured here
       because the child reported none. */
    outcome->pair.outcome = stop_sent ? CCI_PAIR_STOPPED : CCI_PAIR_LOST;
    outcome->pair.wait_status = status;
    outcome->pair.elapsed_usec = usec_since(&run_start);
}

static void run_pressure(const struct options *options, struct outcome *outcome)
{
    /* Runs in this process, unlike the pair test, which is what lets the progress thread read the
       figures while the run is under way. */
    int32_t result = cci_pressure(options->seconds);
    outcome->passed = result == 0;
    if (get_cci_pressure_figures(&outcome->pressure) != 0) {
        /* All zeros make shown_pairs find an empty range, so the output lists no pairs instead of
           unset memory. */
        memset(&outcome->pressure, 0, sizeof(outcome->pressure));
    }
    /* Takes over a stop that the library reports but this program's handler did not record, so
       that main still treats the run as stopped and ends by that signal. */
    if (outcome->pressure.state == CCI_RUN_STOPPED && stop_signal_seen == 0) {
        stop_signal_seen = outcome->pressure.stop_signal;
    }
}

/* ---- output --------------------------------------------------------------------------------- */

static const char *outcome_name(int32_t outcome)
{
    switch (outcome) {
    case CCI_PAIR_PASSED:
        return "passed";
    case CCI_PAIR_FAILED:
        return "failed";
    case CCI_PAIR_LOST:
        return "lost";
    case CCI_PAIR_STOPPED:
        return "stopped";
    case CCI_PAIR_RUNNING:
        return "running";
    /* Also takes any value not listed above. */
    default:
        return "not_started";
    }
}

static const char *sweep_state_name(int32_t state)
{
    return state == CCI_SWEEP_RAN ? "ran" : state == CCI_SWEEP_NO_CPUFREQ ? "no_cpufreq" : "not_run";
}

static const char *restore_name(int32_t restore)
{
    return restore == CCI_RESTORE_COMPLETE     ? "complete"
           : restore == CCI_RESTORE_INCOMPLETE ? "incomplete"
                                               : "not_needed";
}

/* The pairs the output shows: the pair mode's one, or the pressure run's own. */
static int shown_pairs(const struct outcome *outcome, const struct options *options, const cci_pair_figures **pairs)
{
    if (options->mode == MODE_PAIR) {
        *pairs = &outcome->pair;
        return 1;
    }
    const cci_pressure_figures *figures = &outcome->pressure;
    uint32_t first = figures->first_pair;
    /* pair_end is one past the last pair and is cut to the array's size. With first_pair 1 and
       pair_end 3 the caller gets the address of slot 1 and a count of 2; an empty range gives slot
       0's address and a count of 0. */
    uint32_t end = figures->pair_end > COHPROBE_PAIR_SLOTS ? COHPROBE_PAIR_SLOTS : figures->pair_end;
    *pairs = &figures->pairs[first < end ? first : 0];
    return first < end ? (int)(end - first) : 0;
}

static int pair_passed(const cci_pair_figures *pair)
{
    return pair->outcome == CCI_PAIR_PASSED;
}

static double seconds_of(const cci_pair_figures *pair)
{
    /* May be 0, so the callers test elapsed_usec before they divide by it. */
    return (double)pair->elapsed_usec / 1e6;
}

/* Cycles are known for every pair but a pair-mode test that was ended from outside. */
static int cycles_known(const struct outcome *outcome, const struct options *options)
{
    return options->mode == MODE_PRESSURE || outcome->pair_known;
}

static void print_text(FILE *out, const struct outcome *outcome, const struct options *options)
{
    if (outcome->skipped) {
        (void)fprintf(out, "[%s]skip: %s\n", program, outcome->skip_reason);
        return;
    }
    const char *what = options->mode == MODE_PRESSURE ? "cci pressure test" : "cci test";
    (void)fprintf(out, "[main]%s %s!\n", what, outcome->passed ? "pass" : "fail");
    (void)fprintf(out, "%-5s %-9s %-8s %12s %12s %12s  %s\n", "pair", "cpus", "result", "cycles", "seconds", "cycles/s",
                  "detail");
    const cci_pair_figures *pairs = NULL;
    int count = shown_pairs(outcome, options, &pairs);
    for (int i = 0; i < count; ++i) {
        const cci_pair_figures *pair = &pairs[i];
        char cpus[24];
        /* The dash stays for whatever cannot be given: both columns when the cycles are unknown,
           the rate alone when no time has passed. */
        char cycles[24] = "-";
        char rate[24] = "-";
        char detail[128] = "-";
        (void)snprintf(cpus, sizeof(cpus), "%d,%d", pair->cpux, pair->cpuy);
        if (cycles_known(outcome, options)) {
            (void)snprintf(cycles, sizeof(cycles), "%llu", (unsigned long long)pair->cycles);
            if (pair->elapsed_usec > 0) {
                (void)snprintf(rate, sizeof(rate), "%.1f", (double)pair->cycles / seconds_of(pair));
            }
        }
        /* Goes from the most detailed case to the least: a mismatch brings its fail step along
           with the bytes, a failure without one has only the step, and for other pairs that did
           not pass the outcome's name is all there is. */
        if (pair->mismatch_seen) {
            (void)snprintf(detail, sizeof(detail), "fail step %d, offset %u, expected 0x%02x, read 0x%02x",
                           pair->fail_step, pair->mismatch_offset, pair->expected, pair->found);
        } else if (pair->outcome == CCI_PAIR_FAILED) {
            (void)snprintf(detail, sizeof(detail), "fail step %d", pair->fail_step);
        } else if (!pair_passed(pair)) {
            (void)snprintf(detail, sizeof(detail), "%s", outcome_name(pair->outcome));
        }
        (void)fprintf(out, "%-5d %-9s %-8s %12s %12.3f %12s  %s\n", i + 1, cpus, pair_passed(pair) ? "pass" : "fail",
                      cycles, seconds_of(pair), rate, detail);
    }
    if (options->mode == MODE_PRESSURE) {
        const cci_sweep_figures *sweep = &outcome->pressure.sweep;
        (void)fprintf(out, "sweep: %s, %u passes, refused writes %u %u %u, %s\n", sweep_state_name(sweep->state),
                      sweep->passes, sweep->refused_writes[0], sweep->refused_writes[1], sweep->refused_writes[2],
                      sweep->state == CCI_SWEEP_RAN && sweep->result == 0 ? "pass" : "fail");
        (void)fprintf(out, "restore: %s\n", restore_name(sweep->restore));
        /* A refused run may list no pairs at all, so this line says why the table is empty. */
        if (outcome->pressure.state == CCI_RUN_REFUSED) {
            (void)fprintf(out, "run refused before any pair started\n");
        }
    }
    if (outcome->stopped) {
        (void)fprintf(out, "stopped by signal %d\n", outcome->stop_signal);
    }
}

/* Returns the number for the next point, which the caller hands back in, so the numbering cannot
   get out of step. A null directive prints nothing after the name. */
static int ktap_point(FILE *out, int number, int ok, const char *name, const char *directive)
{
    (void)fprintf(out, "%s %d %s%s%s\n", ok ? "ok" : "not ok", number, name, directive ? " # " : "",
                  directive ? directive : "");
    return number + 1;
}

static void print_ktap(FILE *out, const struct outcome *outcome, const struct options *options)
{
    (void)fprintf(out, "KTAP version 1\n");
    if (outcome->skipped) {
        /* Room for "SKIP " and the longest reason: 5 + 255 characters and the terminator make 261.
           A skip is written as an "ok" point with this directive, the way KTAP marks it. */
        char directive[300];
        (void)snprintf(directive, sizeof(directive), "SKIP %s", outcome->skip_reason);
        (void)fprintf(out, "1..1\n");
        (void)ktap_point(out, 1, 1, "cohprobe", directive);
        return;
    }
    const cci_pair_figures *pairs = NULL;
    int count = shown_pairs(outcome, options, &pairs);
    /* The plan has to equal the number of points printed below: one for each pair, and in the
       pressure mode one each for sweep and restore. Three pairs under pressure give 1..5, a pair
       test gives 1..1. */
    int points = count + (options->mode == MODE_PRESSURE ? 2 : 0);
    (void)fprintf(out, "1..%d\n", points);
    (void)fprintf(out, "# %s %s, library %s, %s for %u s\n", program, COHPROBE_VERSION_TEXT, get_cohprobe_version(),
                  options->mode == MODE_PRESSURE ? "pressure run" : "pair test", options->seconds);
    int number = 1;
    for (int i = 0; i < count; ++i) {
        const cci_pair_figures *pair = &pairs[i];
        char name[32];
        (void)snprintf(name, sizeof(name), "pair_%d_%d", pair->cpux, pair->cpuy);
        /* The "#" lines about a pair are printed ahead of its result line, where KTAP expects a
           test's diagnostics. */
        if (cycles_known(outcome, options)) {
            (void)fprintf(out, "# %s cycles %llu seconds %.6f cycles_per_second %.1f\n", name,
                          (unsigned long long)pair->cycles, seconds_of(pair),
                          pair->elapsed_usec > 0 ? (double)pair->cycles / seconds_of(pair) : 0.0);
        } else {
            (void)fprintf(out, "# %s cycles unknown seconds %.6f\n", name, seconds_of(pair));
        }
        if (!pair_passed(pair)) {
            (void)fprintf(out, "# %s %s, fail step %d\n", name, outcome_name(pair->outcome), pair->fail_step);
        }
        if (pair->mismatch_seen) {
            (void)fprintf(out, "# %s offset %u expected 0x%02x read 0x%02x\n", name, pair->mismatch_offset,
                          pair->expected, pair->found);
        }
        number = ktap_point(out, number, pair_passed(pair), name, NULL);
    }
    if (options->mode == MODE_PRESSURE) {
        const cci_sweep_figures *sweep = &outcome->pressure.sweep;
        (void)fprintf(out, "# sweep %s passes %u refused_writes %u %u %u\n", sweep_state_name(sweep->state),
                      sweep->passes, sweep->refused_writes[0], sweep->refused_writes[1], sweep->refused_writes[2]);
        /* Stricter than the text output: a sweep cut short by a stop signal is "not ok" even if
           its own result was 0. */
        number = ktap_point(out, number, sweep->state == CCI_SWEEP_RAN && sweep->result == 0 && !outcome->stopped,
                            "sweep", NULL);
        (void)fprintf(out, "# restore %s\n", restore_name(sweep->restore));
        (void)ktap_point(out, number, sweep->restore != CCI_RESTORE_INCOMPLETE, "restore",
                         sweep->restore == CCI_RESTORE_NOT_NEEDED ? "SKIP nothing to put back" : NULL);
    }
    if (outcome->stopped) {
        (void)fprintf(out, "# stopped by signal %d\n", outcome->stop_signal);
    }
}

static void json_string(FILE *out, const char *text)
{
    (void)fputc('"', out);
    for (const unsigned char *c = (const unsigned char *)text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') {
            (void)fprintf(out, "\\%c", *c);
        } else if (*c < 0x20) {
            (void)fprintf(out, "\\u%04x", *c);
        } else {
            (void)fputc(*c, out);
        }
    }
    (void)fputc('"', out);
}

static void json_temperature(FILE *out, const char *name, int have, int32_t value)
{
    if (have) {
        (void)fprintf(out, "\"%s\": %d", name, value);
    } else {
        (void)fprintf(out, "\"%s\": null", name);
    }
}

static void json_topology(FILE *out)
{
    const cpu_topo_config *topo = &g_cpu_topo_config;
    (void)fprintf(out, "  \"topology\": {\"clusters\": [");
    /* Absent slots are skipped, so the slot number cannot tell whether a comma is due: with only
       slots 1 and 2 present, slot 1 must come without one. */
    int first = 1;
    for (uint32_t index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
        if (!topo->has_cluster[index]) {
            continue;
        }
        uint32_t selector = 0;
        /* A present slot always has a selector, so the lookup succeeds here; "NULL" only keeps
           name from being a null pointer. */
        const char *name = get_cluster_by_index(index, &selector) == 0 ? get_cluster_name(selector) : "NULL";
        (void)fprintf(out, "%s{\"index\": %u, \"name\": ", first ? "" : ", ", index);
        json_string(out, name);
        (void)fprintf(out, ", \"first_cpu\": %u, \"cpus\": %u}", topo->coreid_start[index], topo->core_num[index]);
        first = 0;
    }
    (void)fprintf(out, "], \"pairs\": [");
    /* The count is cut to the array's size before it is used as a bound, in case the record holds
       a larger one. */
    uint32_t pair_count = topo->cci_pair_num > COHPROBE_PAIR_SLOTS ? COHPROBE_PAIR_SLOTS : topo->cci_pair_num;
    for (uint32_t i = 0; i < pair_count; ++i) {
        (void)fprintf(out, "%s[%u, %u]", i == 0 ? "" : ", ", topo->cci_pair_x[i], topo->cci_pair_y[i]);
    }
    (void)fprintf(out, "]},\n");
}

/* Writes the same keys for every pair, with null where a value is unknown or does not apply, so
   that a reader need not test for missing keys. wait_status is always written last, which lets
   each part before it end with a comma. */
static void json_pair(FILE *out, const cci_pair_figures *pair, int index, int cycles_are_known)
{
    (void)fprintf(out, "    {\"index\": %d, \"cpus\": [%d, %d], \"result\": \"%s\", \"outcome\": \"%s\", ", index,
                  pair->cpux, pair->cpuy, pair_passed(pair) ? "pass" : "fail", outcome_name(pair->outcome));
    if (cycles_are_known) {
        (void)fprintf(out, "\"cycles\": %llu, ", (unsigned long long)pair->cycles);
    } else {
        (void)fprintf(out, "\"cycles\": null, ");
    }
    (void)fprintf(out, "\"seconds\": %.6f, ", seconds_of(pair));
    /* Null rather than 0 when no rate can be worked out, which also avoids a division by zero. */
    if (cycles_are_known && pair->elapsed_usec > 0) {
        (void)fprintf(out, "\"cycles_per_second\": %.3f, ", (double)pair->cycles / seconds_of(pair));
    } else {
        (void)fprintf(out, "\"cycles_per_second\": null, ");
    }
    if (pair->outcome == CCI_PAIR_FAILED) {
        (void)fprintf(out, "\"fail_step\": %d, ", pair->fail_step);
    } else {
        (void)fprintf(out, "\"fail_step\": null, ");
    }
    if (pair->mismatch_seen) {
        (void)fprintf(out, "\"mismatch\": {\"offset\": %u, \"expected\": %u, \"read\": %u}, ", pair->mismatch_offset,
                      pair->expected, pair->found);
    } else {
        (void)fprintf(out, "\"mismatch\": null, ");
    }
    (void)fprintf(out, "\"wait_status\": %d}", pair->wait_status);
}

static void print_json(FILE *out, const struct outcome *outcome, const struct options *options)
{
    /* The skip is tested first, because a skipped run has passed at 0 and would otherwise read as
       a failure. */
    const char *result = outcome->skipped ? "skip" : outcome->passed ? "pass" : "fail";
    (void)fprintf(out, "{\n  \"schema_version\": %d,\n  \"program\": \"%s\",\n  \"version\": \"%s\",\n",
                  JSON_SCHEMA_VERSION, program, COHPROBE_VERSION_TEXT);
    (void)fprintf(out, "  \"library_version\": ");
    json_string(out, get_cohprobe_version());
    (void)fprintf(out, ",\n  \"mode\": \"%s\",\n  \"requested_seconds\": %u,\n  \"result\": \"%s\",\n",
                  options->mode == MODE_PRESSURE ? "pressure" : "pair", options->seconds, result);
    (void)fprintf(out, "  \"skip_reason\": ");
    if (outcome->skipped) {
        json_string(out, outcome->skip_reason);
    } else {
        (void)fprintf(out, "null");
    }
    (void)fprintf(out, ",\n  \"stopped\": %s,\n  \"stop_signal\": ", outcome->stopped ? "true" : "false");
    if (outcome->stopped) {
        (void)fprintf(out, "%d", outcome->stop_signal);
    } else {
        (void)fprintf(out, "null");
    }
    (void)fprintf(out, ",\n  \"elapsed_seconds\": %.6f,\n", (double)outcome->elapsed_usec / 1e6);
    json_topology(out);
    (void)fprintf(out, "  \"temperature\": {");
    json_temperature(out, "start_millicelsius", outcome->have_temp_start, outcome->temp_start);
    (void)fprintf(out, ", ");
    json_temperature(out, "end_millicelsius", outcome->have_temp_end, outcome->temp_end);
    (void)fprintf(out, "},\n  \"pairs\": [");
    const cci_pair_figures *pairs = NULL;
    /* A skipped pair run would still count one pair in shown_pairs, though nothing was tested; the
       list is left empty instead. */
    int count = outcome->skipped ? 0 : shown_pairs(outcome, options, &pairs);
    for (int i = 0; i < count; ++i) {
        (void)fprintf(out, "%s\n", i == 0 ? "" : ",");
        /* In the pressure mode this is the pair's slot, not its place in the list: a run over slot
           2 alone prints index 2. */
        int index = options->mode == MODE_PRESSURE ? (int)outcome->pressure.first_pair + i : 0;
        json_pair(out, &pairs[i], index, cycles_known(outcome, options));
    }
    (void)fprintf(out, "%s],\n", count > 0 ? "\n  " : "");
    /* The other branch writes the same three keys as null, so the document's top level has the
       same keys in both modes. */
    if (options->mode == MODE_PRESSURE && !outcome->skipped) {
        const cci_sweep_figures *sweep = &outcome->pressure.sweep;
        (void)fprintf(out,
                      "  \"run_state\": \"%s\",\n  \"sweep\": {\"state\": \"%s\", \"result\": \"%s\", \"passes\": %u, "
                      "\"clusters\": [",
                      outcome->pressure.state == CCI_RUN_REFUSED   ? "refused"
                      : outcome->pressure.state == CCI_RUN_STOPPED ? "stopped"
                                                                   : "completed",
                      sweep_state_name(sweep->state),
                      sweep->state == CCI_SWEEP_RAN && sweep->result == 0 ? "pass" : "fail", sweep->passes);
        int first = 1;
        for (uint32_t index = 0; index < COHPROBE_CLUSTER_SLOTS; ++index) {
            /* refused_writes goes by cluster slot, so the entries of absent clusters are left out
               and index names the slot. */
            if (g_cpu_topo_config.has_cluster[index]) {
                (void)fprintf(out, "%s{\"index\": %u, \"refused_writes\": %u}", first ? "" : ", ", index,
                              sweep->refused_writes[index]);
                first = 0;
            }
        }
        (void)fprintf(out, "]},\n  \"restore\": {\"result\": \"%s\"}\n}\n", restore_name(sweep->restore));
    } else {
        (void)fprintf(out, "  \"run_state\": null,\n  \"sweep\": null,\n  \"restore\": null\n}\n");
    }
}

/* ---- main ----------------------------------------------------------------------------------- */

int main(int argc, char *argv[])
{
    struct options options;
    int done = 0;
    int status = parse_options(argc, argv, &options, &done);
    /* done is needed besides the status, because --help and --version end the program with 0. */
    if (done || status != 0) {
        return status;
    }
    FILE *out = stdout;
    if (options.format != FORMAT_TEXT) {
        /* The library's own lines go to standard error, so that standard output holds the
         * document alone. */
        (void)fflush(stdout);
        /* The duplicate has to be made before dup2 replaces descriptor 1, as it is then the only
           way left to the real standard output. A child forked later inherits the redirection, so
           its lines go to standard error too. A failure ends the program before any test has
           started. */
        int document = dup(STDOUT_FILENO);
        if (document < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || (out = fdopen(document, "w")) == NULL) {
            (void)fprintf(stderr, "%s: cannot set standard output aside: %s\n", program, strerror(errno));
            return EXIT_FAIL;
        }
    }
    struct outcome outcome;
    memset(&outcome, 0, sizeof(outcome));
    if (options.mode == MODE_PAIR) {
        /* Tested before the CPU numbers, so that "--pair 0,1" on a device with one CPU is a skip
           with status 4 and not a usage error with status 2. */
        if (count_cpus() < 2) {
            skip(&outcome, "the device has a single CPU");
        } else if (!cpu_exists(options.cpux) || !cpu_exists(options.cpuy)) {
            /* When neither CPU exists, the first one is named. */
            int missing = cpu_exists(options.cpux) ? options.cpuy : options.cpux;
            return usage_error("CPU %d does not exist on this device", missing);
        }
    }
    (void)update_topo_config();
    /* The check reads the topology record, so it has to come after the discovery. */
    if (options.mode == MODE_PRESSURE) {
        check_pressure_device(&outcome);
    }

    /* Read for skipped runs as well, since the JSON output shows it, and before the clock is
       started, so that it does not count as run time. */
    outcome.have_temp_start = get_highest_temp(&outcome.temp_start) == 0;
    (void)clock_gettime(CLOCK_MONOTONIC, &run_start);
    if (!outcome.skipped) {
        /* The handler is installed only when a test will really run; a skipped run keeps the
           signal actions it was started with. */
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = on_stop_signal;
        (void)sigemptyset(&action.sa_mask);
        (void)sigaction(SIGINT, &action, NULL);
        (void)sigaction(SIGTERM, &action, NULL);

        pthread_t progress;
        int progress_running = 0;
        /* Has to be set before the thread starts, as print_progress reads the mode and the seconds
           through it. */
        progress_options = &options;
        if (options.progress || isatty(STDERR_FILENO)) {
            /* If the thread cannot be created, the test still runs, without progress and without
               the join below. */
            progress_running = start_progress(&progress) == 0;
        }
        /* A stop that came during the checks: nothing was started, nothing to put back. */
        if (stop_signal_seen != 0) {
            outcome.pair.cpux = options.cpux;
            outcome.pair.cpuy = options.cpuy;
        } else if (options.mode == MODE_PAIR) {
            run_pair(&options, &outcome);
        } else {
            run_pressure(&options, &outcome);
        }
        /* Has to come before the join, which would otherwise wait for a thread that never ends. */
        progress_done = 1;
        if (progress_running) {
            (void)pthread_join(progress, NULL);
        }
    }
    outcome.elapsed_usec = usec_since(&run_start);
    outcome.have_temp_end = get_highest_temp(&outcome.temp_end) == 0;
    outcome.stop_signal = stop_signal_seen;
    outcome.stopped = stop_signal_seen != 0;
    if (outcome.stopped) {
        /* A stop overrules the verdict: the test did not run as requested, even if the figures it
           gave show a pass. */
        outcome.passed = 0;
    }

    (void)fflush(stdout);
    /* The library's buffered lines were flushed just before, so in the text format they stand
       ahead of the result. */
    switch (options.format) {
    case FORMAT_KTAP:
        print_ktap(out, &outcome, &options);
        break;
    case FORMAT_JSON:
        print_json(out, &outcome, &options);
        break;
    default:
        print_text(out, &outcome, &options);
        break;
    }
    (void)fflush(out);
    if (outcome.stopped) {
        /* Ended by the signal that stopped it, as the command is: a shell sees 128 + N. */
        (void)signal(outcome.stop_signal, SIG_DFL);
        /* A blocked signal would only stay pending after raise, so it is unblocked first. For
           SIGINT, number 2, a shell then shows 130. */
        sigset_t stop;
        (void)sigemptyset(&stop);
        (void)sigaddset(&stop, outcome.stop_signal);
        (void)sigprocmask(SIG_UNBLOCK, &stop, NULL);
        (void)raise(outcome.stop_signal);
        /* Reached only if the raised signal did not end the process. */
        return EXIT_FAIL;
    }
    /* Cannot hide a stop: a skipped run never installs the handler and never starts a test, so
       stopped is 0 for it. */
    if (outcome.skipped) {
        return EXIT_SKIP;
    }
    return outcome.passed ? EXIT_PASS : EXIT_FAIL;
}

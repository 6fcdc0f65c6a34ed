/* The runner's command line: long options alone, each checked as it is read. */
#define _GNU_SOURCE
#include "options.h"

#include "every_cpu.h"
#include "storm.h"

#include "cohprobe.h"

#include <getopt.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* The highest CPU number the library can pin. */
#define CPU_NUMBER_MAX (COHPROBE_CPU_SLOTS - 1)

enum {
    OPT_PAIR = 'p',
    OPT_PRESSURE = 'P',
    OPT_TIME = 't',
    OPT_FORMAT = 'f',
    OPT_PROGRESS = 'g',
    OPT_TIMELINE = 'l',
    OPT_HELP = 'h',
    OPT_VERSION = 'V',
    OPT_STORM = 'S',
    OPT_DWELL = 'D',
    OPT_EVERY_CPU = 'E',
    OPT_SELF_CHECK = 'C'
};

int usage_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    (void)fprintf(stderr, "%s: ", program);
    (void)vfprintf(stderr, format, args);
    (void)fputs(" (see --help)\n", stderr);
    va_end(args);
    return EXIT_USAGE;
}

int parse_number(const char *text, unsigned long long max, unsigned long long *value)
{
    if (text == NULL || *text == '\0') {
        return -1;
    }
    unsigned long long result = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return -1;
        }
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
    if (comma == NULL || comma - text >= 16) {
        return -1;
    }
    char first[16];
    memcpy(first, text, (size_t)(comma - text));
    first[comma - text] = '\0';
    unsigned long long x = 0;
    unsigned long long y = 0;
    if (parse_number(first, CPU_NUMBER_MAX, &x) != 0 || parse_number(comma + 1, CPU_NUMBER_MAX, &y) != 0) {
        return -1;
    }
    *cpux = (int)x;
    *cpuy = (int)y;
    return 0;
}

static void print_help(void)
{
    (void)printf("usage: %s (--pair X,Y | --pressure) [--time TIME] [--format text|ktap|json] [--progress]\n"
                 "       [--timeline FILE]\n"
                 "       %s --pressure --storm [--dwell TIME] [--time TIME] [--format ...] [--progress]\n"
                 "       %s --pressure --every-cpu [--time TIME] [--format ...] [--progress]\n"
                 "       %s --self-check [--time TIME] [--format text|ktap|json] [--progress]\n"
                 "       %s --help | --version\n"
                 "\n"
                 "  --pair X,Y        the pair test on CPUs X and Y (two different CPUs of the device)\n"
                 "  --pressure        the pressure run: every CCI pair at once beside the frequency sweep\n"
                 "  --self-check      shows that the test can fail here: the library changes one byte of the\n"
                 "                    shared buffer at step 2, 3 and 4 of three short pair tests and in one\n"
                 "                    pair of a pressure run, each of which must fail there, and a clean pair\n"
                 "                    test (of TIME) must pass\n"
                 "  --time TIME       how long to test: whole seconds, or with s, m or h (90s, 5m, 1h; default\n"
                 "                    %u); a pressure run lasts whole sweep passes, at least one\n"
                 "  --storm           with --pressure: every cpufreq policy stepped at once through every\n"
                 "                    ordered pair of its operating points, in place of the sweep\n"
                 "  --every-cpu       with --pressure: the pairs rotate in rounds beside the sweep until every\n"
                 "                    online CPU has been in a pair with a CPU of another cluster; each pair\n"
                 "                    tested is a test point of its own\n"
                 "  --dwell TIME      with --storm: the hold after each step, as --time takes it or with ms\n"
                 "                    (2ms; default each policy's own transition latency, at least 1 ms)\n"
                 "  --format FORMAT   text (default), ktap or json, on standard output\n"
                 "  --progress        progress on standard error once a second (the default when standard\n"
                 "                    error is a terminal)\n"
                 "  --timeline FILE   JSON Lines into FILE: one record a second and one at the end, with the\n"
                 "                    cycles so far, each policy's frequency, the highest temperature and\n"
                 "                    the sweep's cluster\n"
                 "  --help            this text\n"
                 "  --version         the program's and the library's version\n"
                 "\n"
                 "Exit status: 0 pass, 1 fail (also a run refused, a device check that could not read, a record\n"
                 "that could not be written), 2 usage error, 4 skip (nothing to test on this device); ended by\n"
                 "SIGINT, SIGTERM or SIGHUP, it puts the device back, prints the figures so far marked as\n"
                 "stopped and ends by that signal.\n",
                 program, program, program, program, program, DEFAULT_SECONDS);
}

static int take_mode(enum mode mode, const char *value, struct options *options)
{
    if (options->mode != MODE_NONE && options->mode != mode) {
        if (mode == MODE_SELF_CHECK || options->mode == MODE_SELF_CHECK) {
            return usage_error("--self-check runs tests of its own: it takes no --pair or --pressure");
        }
        return usage_error("--pair and --pressure exclude each other");
    }
    if (mode == MODE_PAIR) {
        if (parse_pair(value, &options->cpux, &options->cpuy) != 0) {
            return usage_error("--pair takes two CPU numbers as X,Y, not '%s'", value);
        }
        if (options->cpux == options->cpuy) {
            return usage_error("--pair needs two different CPUs, not %d twice", options->cpux);
        }
    }
    options->mode = mode;
    return 0;
}

/* Whole seconds, or a whole number of seconds, minutes or hours ("90s", "5m", "1h"). */
static int take_time(const char *value, struct options *options)
{
    static const struct {
        char unit;
        unsigned long long seconds;
    } units[] = {{'s', 1}, {'m', 60}, {'h', 3600}};
    char digits[24];
    size_t length = strlen(value);
    unsigned long long scale = 1;
    for (size_t i = 0; length > 1 && i < sizeof(units) / sizeof(units[0]); ++i) {
        if (value[length - 1] == units[i].unit) {
            scale = units[i].seconds;
            --length;
            break;
        }
    }
    unsigned long long seconds = 0;
    int usable = length < sizeof(digits);
    if (usable) {
        memcpy(digits, value, length);
        digits[length] = '\0';
        usable = parse_number(digits, UINT32_MAX / scale, &seconds) == 0;
    }
    if (!usable) {
        return usage_error("--time takes whole seconds from 0 to %" PRIu32
                           ", or a whole number with s, m or h, not '%s'",
                           UINT32_MAX, value);
    }
    options->seconds = (uint32_t)(seconds * scale);
    return 0;
}

static int take_format(const char *value, struct options *options)
{
    static const char *const names[] = {[FORMAT_TEXT] = "text", [FORMAT_KTAP] = "ktap", [FORMAT_JSON] = "json"};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        if (strcmp(value, names[i]) == 0) {
            options->format = (enum format)i;
            return 0;
        }
    }
    return usage_error("--format is text, ktap or json, not '%s'", value);
}

/* One option as getopt_long gave it: 0 to go on, else the status to end with. */
static int take_option(int option, char *argv[], struct options *options, int *done)
{
    switch (option) {
    case OPT_PAIR:
        return take_mode(MODE_PAIR, optarg, options);
    case OPT_PRESSURE:
        return take_mode(MODE_PRESSURE, NULL, options);
    case OPT_SELF_CHECK:
        return take_mode(MODE_SELF_CHECK, NULL, options);
    case OPT_TIME:
        return take_time(optarg, options);
    case OPT_FORMAT:
        return take_format(optarg, options);
    case OPT_PROGRESS:
        options->progress = 1;
        return 0;
    case OPT_STORM:
        options->storm = 1;
        return 0;
    case OPT_DWELL:
        return take_dwell(optarg, options);
    case OPT_EVERY_CPU:
        options->every_cpu = 1;
        return 0;
    case OPT_TIMELINE:
        options->timeline_path = optarg;
        return 0;
    case OPT_HELP:
        print_help();
        *done = 1;
        return EXIT_PASS;
    case OPT_VERSION:
        (void)printf("%s %s (library %s)\n", program, COHPROBE_VERSION_TEXT, get_cohprobe_version());
        *done = 1;
        return EXIT_PASS;
    case ':':
        return usage_error("%s needs a value", argv[optind - 1]);
    default:
        /* The runner has long options alone: a short one is unknown, whatever it is. A long
         * option given a value it takes none ("--pressure=1") is named in optopt too. */
        if (optopt != 0 && strncmp(argv[optind - 1], "--", 2) == 0 && strchr(argv[optind - 1], '=') != NULL) {
            return usage_error("%s takes no value", argv[optind - 1]);
        }
        if (optopt != 0) {
            return usage_error("unknown option '-%c'", optopt);
        }
        return usage_error("unknown option '%s'", argv[optind - 1]);
    }
}

int parse_options(int argc, char *argv[], struct options *options, int *done)
{
    static const struct option long_options[] = {
        {"pair", required_argument, NULL, OPT_PAIR},
        {"pressure", no_argument, NULL, OPT_PRESSURE},
        {"time", required_argument, NULL, OPT_TIME},
        {"format", required_argument, NULL, OPT_FORMAT},
        {"progress", no_argument, NULL, OPT_PROGRESS},
        {"help", no_argument, NULL, OPT_HELP},
        {"version", no_argument, NULL, OPT_VERSION},
        {"storm", no_argument, NULL, OPT_STORM},
        {"dwell", required_argument, NULL, OPT_DWELL},
        {"self-check", no_argument, NULL, OPT_SELF_CHECK},
        {"timeline", required_argument, NULL, OPT_TIMELINE},
        {"every-cpu", no_argument, NULL, OPT_EVERY_CPU},
        {NULL, 0, NULL, 0},
    };
    options->mode = MODE_NONE;
    options->seconds = DEFAULT_SECONDS;
    options->format = FORMAT_TEXT;
    options->progress = 0;
    options->storm = 0;
    options->every_cpu = 0;
    options->dwell_usec = 0;
    options->timeline_path = NULL;
    *done = 0;
    opterr = 0;
    int option;
    /* "+" stops at the first argument that is no option, so that it is reported; ":" tells a
     * missing value from an unknown option. */
    while ((option = getopt_long(argc, argv, "+:", long_options, NULL)) != -1) {
        int status = take_option(option, argv, options, done);
        if (status != 0 || *done) {
            return status;
        }
    }
    if (optind < argc) {
        return usage_error("unexpected argument '%s'", argv[optind]);
    }
    if (options->mode == MODE_NONE) {
        return usage_error("give --pair X,Y or --pressure");
    }
    int status = check_storm_options(options);
    return status != 0 ? status : check_every_cpu_options(options);
}

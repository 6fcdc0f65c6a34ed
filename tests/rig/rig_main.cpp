// rig: runs a command against an emulated device. See usage() for the command line.
#include "runner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// The stream is a parameter because --help prints this text to stdout as its result, while a bad
// command line prints it to stderr after the error.
void usage(FILE *out)
{
    fprintf(out, "usage: rig --fixture DIR [--fixtures-root DIR] [--journal FILE] [--log FILE]\n"
                 "           [--timeout SECONDS] [--timeout-leftover SECONDS] [--keep] [--no-cpu-map]\n"
                 "           -- COMMAND [ARGS...]\n"
                 "\n"
                 "Runs COMMAND in private mount, IPC and network namespaces where /sys is an emulated\n"
                 "sysfs served from a copy of the fixture tree DIR and /dev is private, with\n"
                 "/dev/log collected into the log file. Every write to the emulated sysfs is\n"
                 "journaled.\n"
                 "The board's CPU n is put onto the n mod count-th CPU the rig may run on, for\n"
                 "sched_setaffinity and sched_getaffinity, by a preloaded probe (LD_PRELOAD), unless\n"
                 "--no-cpu-map is given; RIG_MACHINE_CPUS, when set, names those CPUs instead.\n"
                 "The command sees RIG_JOURNAL, RIG_LOG and RIG_FIXTURES (--fixtures-root, by\n"
                 "default the fixture's parent directory). Unnamed journal and log files live in a\n"
                 "temporary directory that is removed at the end unless --keep is given.\n"
                 "\n"
                 "Exit status: the command's; 128+N when signal N ended it; 124 when --timeout\n"
                 "passed; 125 when the rig failed or the command left processes behind for more\n"
                 "than --timeout-leftover seconds (default 30); 126/127 when it could not run.\n");
}

// The number must fill the whole text: "0.5" is accepted, "30s" is refused because strtod stops at
// the s, and "" because nothing was read.
double parse_seconds(const char *option, const char *text)
{
    char *end = nullptr;
    double value = strtod(text, &end);
    // The test is !(value > 0) rather than value <= 0 so that a NaN is refused along with zero and
    // negative numbers.
    if (end == text || *end != '\0' || !(value > 0)) {
        throw std::runtime_error(std::string(option) + " needs a positive number of seconds, not '" + text + "'");
    }
    return value;
}

// Reads options up to --, then takes the rest unchanged, so options of the command are not
// mistaken for the rig's. Bad input throws std::runtime_error, which main() reports together with
// the usage text. When an option with a value is repeated, the last one counts.
rig::RunOptions parse_arguments(int argc, char **argv)
{
    rig::RunOptions options;
    // Set before the loop so that --no-cpu-map can empty it again.
    options.cpu_map_probe = RIG_CPU_MAP_PROBE;
    int i = 1;
    for (; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--help" || option == "-h") {
            usage(stdout);
            exit(0);
        }
        if (option == "--keep") {
            options.keep_files = true;
            continue;
        }
        if (option == "--no-cpu-map") {
            options.cpu_map_probe.clear();
            continue;
        }
        // Options from here on take a value, so a last word that is unknown also ends here: "rig
        // --bogus" fails on this check, "rig --bogus x" in the final else below.
        if (i + 1 >= argc) {
            throw std::runtime_error("unknown option or missing value: " + option);
        }
        const char *value = argv[++i];
        if (option == "--fixture") {
            options.fixture = value;
        } else if (option == "--fixtures-root") {
            options.fixtures_root = value;
        } else if (option == "--journal") {
            options.journal = value;
        } else if (option == "--log") {
            options.log = value;
        } else if (option == "--timeout") {
            options.timeout_seconds = parse_seconds("--timeout", value);
        } else if (option == "--timeout-leftover") {
            options.leftover_seconds = parse_seconds("--timeout-leftover", value);
        } else {
            throw std::runtime_error("unknown option: " + option);
        }
    }
    // After -- the index stands on the first word of the command. Without -- it equals argc, the
    // command stays empty and the check below refuses it.
    for (; i < argc; ++i) {
        options.command.emplace_back(argv[i]);
    }
    // Required parts are checked after the loop, so --help works without them.
    if (options.fixture.empty()) {
        throw std::runtime_error("--fixture DIR is required");
    }
    if (options.command.empty()) {
        throw std::runtime_error("no command given after --");
    }
    return options;
}

} // namespace

int main(int argc, char **argv)
{
    rig::RunOptions options;
    // Two separate try blocks: a mistake in the arguments brings up the usage text, a failure of
    // the run itself does not.
    try {
        options = parse_arguments(argc, argv);
    } catch (const std::exception &failure) {
        fprintf(stderr, "rig: %s\n", failure.what());
        usage(stderr);
        return rig::kExitRigFailure;
    }
    try {
        return rig::run_rig(options);
    } catch (const std::exception &failure) {
        fprintf(stderr, "rig: FAILED: %s\n", failure.what());
        return rig::kExitRigFailure;
    }
}

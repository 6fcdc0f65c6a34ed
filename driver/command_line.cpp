// The command line: its usage, its arguments and the one result line it prints. The runs it
// starts report under their own units; the lines here are printed, not reported.
#include "driver/command_line.h"

#include "base/signal_hold.h"
#include "cohprobe.h"
#include "driver/cohprobe_pressure.h"
#include "engine/cohprobe_process.h"
#include "platform/topology_discovery.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace cohprobe {
namespace {

constexpr int kArgumentCount = 5; // the program name and four arguments

constexpr const char *kUsageLines[] = {
    "usage: cohprobe [pressure] [cpux] [cpuy] [runtime]",
    "[pressure] - 0:off 1:on",
    "[cpux]     - 0~3",
    "[cpuy]     - 4~7",
    "[runtime] -  How many seconds the test should run.",
    "\nWhen pressure is 1, cpux and cpuy has no usage.",
};

// Result lines are read by harnesses through pipes: each one is written whole and flushed before
// the process can end, with no signal in between.
template <typename Print> void print_whole(Print print)
{
    sigset_t previous;
    hold_every_signal(&previous);
    print();
    (void)fflush(stdout);
    restore_signal_mask(&previous);
}

void print_result(const char *line)
{
    print_whole([line] { (void)printf(line, "main"); });
}

void print_usage()
{
    print_whole([] {
        for (const char *line : kUsageLines) {
            (void)puts(line);
        }
    });
}

// A negative runtime wraps to a huge count on purpose: -1 runs until a cycle fails. The one
// conversion of the run time on its way to the pair tests and the sweep.
uint32_t runtime_seconds(const char *argument)
{
    return static_cast<uint32_t>(atoi(argument));
}

} // namespace

int run_command_line(int argc, char *argv[])
{
    if (argc != kArgumentCount) {
        print_usage();
        return -1;
    }
    (void)cohprobe::update_topo_config();
    int pressure = atoi(argv[1]);
    const uint32_t runtime = runtime_seconds(argv[4]);
    if (pressure != 0) {
        int32_t result = cci_inner(true, runtime);
        print_result(result == 0 ? "[%s]cci pressure test pass!\n" : "[%s]cci pressure test fail!\n");
        return result;
    }
    int32_t result = run_pair_test(atoi(argv[2]), atoi(argv[3]), runtime, {});
    print_result(result == 0 ? "[%s]cci test pass!\n" : "[%s]cci test fail!\n");
    return result;
}

} // namespace cohprobe

#include "driver/cohprobe_pressure.h"

#include "cohprobe.h"
#include "cohprobe_log.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr char log_unit[] = "cohprobe_pressure";
constexpr int kArgumentCount = 5; // the program name and four arguments

constexpr const char *kUsageLines[] = {
    "usage: cohprobe [pressure] [cpux] [cpuy] [runtime]",
    "[pressure] - 0:off 1:on",
    "[cpux]     - 0~3",
    "[cpuy]     - 4~7",
    "[runtime] -  How many seconds the test should run.",
    "\nWhen pressure is 1, cpux and cpuy has no usage.",
};

// Result lines are read by harnesses through pipes; flush each one before the process can end.
void print_result(const char *line)
{
    (void)printf(line, "main");
    (void)fflush(stdout);
}

} // namespace

namespace cohprobe {

int run_command_line(int argc, char *argv[])
{
    if (argc != kArgumentCount) {
        for (const char *line : kUsageLines) {
            (void)puts(line);
        }
        (void)fflush(stdout);
        return -1;
    }
    (void)update_topo_config();
    int pressure = atoi(argv[1]);
    // A negative runtime wraps to a huge count on purpose: -1 runs until a cycle fails.
    auto runtime = static_cast<uint32_t>(atoi(argv[4]));
    if (pressure != 0) {
        int32_t result = cci_inner(true, runtime);
        print_result(result == 0 ? "[%s]cci pressure test pass!\n" : "[%s]cci pressure test fail!\n");
        return result;
    }
    int32_t result = cci_main(atoi(argv[2]), atoi(argv[3]), runtime);
    print_result(result == 0 ? "[%s]cci test pass!\n" : "[%s]cci test fail!\n");
    return result;
}

} // namespace cohprobe

#ifndef COHPROBE_OMIT_MAIN_EXPORT
// Exported on purpose: the cohprobe command takes its main from here, and hosts may call it.
extern "C" COHPROBE_API int main(int argc, char *argv[])
{
    return cohprobe::run_command_line(argc, argv);
}
#endif

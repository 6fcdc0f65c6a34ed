// The command line of the cohprobe command (and of a host that calls the library's main).
#ifndef COHPROBE_DRIVER_COMMAND_LINE_H
#define COHPROBE_DRIVER_COMMAND_LINE_H

namespace cohprobe {

// cohprobe [pressure] [cpux] [cpuy] [runtime]; 0 pass, -1 fail or bad usage.
int run_command_line(int argc, char *argv[]);

} // namespace cohprobe

#endif

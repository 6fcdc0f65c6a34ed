// Runs a program of the build (the cohprobe command, the host program) as a child of the test:
// its standard output goes to a file, it can be signalled while it runs, and every process it
// leaves behind is reparented to the test, which is a subreaper, so that none can go unseen.
#ifndef COHPROBE_TESTS_COMMON_CHILD_PROCESS_H
#define COHPROBE_TESTS_COMMON_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace cohprobe_test {

struct child_process {
    pid_t pid = -1;
    std::string output_path;
};

struct child_result {
    bool ended = false; // false: it outlived the time limit and was killed by the test
    int status = 0;     // raw wait status
    std::string output; // everything it wrote to standard output
};

// Makes this process the reaper of its orphaned descendants (once per process).
void become_subreaper();

// This process's environment with the given "NAME=value" entries in place of their namesakes; a
// given LD_PRELOAD goes in front of the inherited one, so that what the rig preloads (its CPU
// mapping) stays loaded behind the test's own probe.
std::vector<std::string> child_environment(const std::vector<std::string> &extra);

// Starts program with args; env holds extra "NAME=value" entries (see child_environment). Its standard output goes to a
// file of its own, or to output_fd when that is given (output_path stays empty then).
child_process start_child(const std::string &program, const std::vector<std::string> &args,
                          const std::vector<std::string> &env = {}, int output_fd = -1);

// Waits for the child to end, at most limit_s seconds.
child_result wait_child(const child_process &child, int limit_s);

// The same wait, leaving its standard output in place for a later look (output stays empty).
child_result wait_end(const child_process &child, int limit_s);

// The standard output the child has written so far.
std::string output_so_far(const child_process &child);

// Polls condition every 50 ms for at most limit_s seconds; true once it held.
bool wait_until(const std::function<bool()> &condition, int limit_s);

// Reaps every remaining descendant; true when there is none left within limit_s seconds (the
// ones still there afterwards are killed, so that later tests start clean, and described in
// leftovers when given).
bool no_descendant_left(int limit_s, std::string *leftovers = nullptr);

// Creator pids of the System V segments that exist in this IPC namespace.
std::vector<pid_t> segment_creators();

// The CPUs this process may run on.
std::vector<int> allowed_cpus();

// The Cpus_allowed_list of a process as the kernel has it in /proc/PID/status ("" when it cannot
// be read).
std::string cpus_allowed_list(pid_t pid);

} // namespace cohprobe_test

#endif

// Running a piece of a test in a forked child and taking back what it sends.
#ifndef COHPROBE_TESTS_CHILD_BYTES_H
#define COHPROBE_TESTS_CHILD_BYTES_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace cohprobe_test {

// What a child sent back, and how it ended.
struct child_bytes {
    std::string failure; // empty when the child was forked and reaped; else what went wrong
    pid_t pid = -1;
    int status = 0; // as waitpid gives it
    std::string data;
};

// Runs body in a forked child, which has its own copy of every global of the library (the
// topology record, the once-per-process flags and caches), and returns the bytes body returned.
// The child ends with _exit: 0 once every byte is sent, 3 when the pipe refused them, so that
// nothing of the test program (its other cases, its exit handlers) runs twice. Standard output is
// flushed before the fork and in the child after body, so that a capture around the call sees
// the child's lines once.
child_bytes collect_from_child(const std::function<std::string()> &body);

// True when the child ran to its _exit(0).
bool ended_well(const child_bytes &child);

} // namespace cohprobe_test

#endif

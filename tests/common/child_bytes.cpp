/*
 * Runs a function in a forked child and carries its string back over a pipe, where end of file
 * marks the end of the data. The parent drains the pipe before it waits, because a child with more
 * data than the pipe holds would block in write and never exit.
 */
#include "common/child_bytes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace cohprobe_test {

namespace {

[[noreturn]] void send_and_exit(int channel, const std::string &data)
{
    size_t done = 0;
    // One write may take only part of the data. If 4 of 10 bytes went out, the next call starts at
    // byte 4 with 6 left.
    while (done < data.size()) {
        ssize_t sent = write(channel, data.data() + done, data.size() - done);
        if (sent <= 0) {
            _exit(3);
        }
        done += static_cast<size_t>(sent);
    }
    _exit(0);
}

} // namespace

child_bytes collect_from_child(const std::function<std::string()> &body)
{
    child_bytes child;
    int channel[2];
    if (pipe(channel) != 0) {
        child.failure = "pipe failed";
        return child;
    }
    (void)fflush(stdout);
    child.pid = fork();
    if (child.pid < 0) {
        (void)close(channel[0]);
        (void)close(channel[1]);
        child.failure = "fork failed";
        return child;
    }
    if (child.pid == 0) {
        (void)close(channel[0]);
        std::string data = body();
        (void)fflush(stdout);
        send_and_exit(channel[1], data);
    }
    (void)close(channel[1]);
    char chunk[4096];
    for (ssize_t got; (got = read(channel[0], chunk, sizeof(chunk))) > 0;) {
        child.data.append(chunk, static_cast<size_t>(got));
    }
    (void)close(channel[0]);
    if (waitpid(child.pid, &child.status, 0) != child.pid) {
        child.failure = "waitpid failed";
    }
    return child;
}

bool ended_well(const child_bytes &child)
{
    return child.failure.empty() && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
}

} // namespace cohprobe_test

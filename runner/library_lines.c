/* The reader of the library's standard output: a thread, so that the run itself is not held up. */
#define _GNU_SOURCE
#include "library_lines.h"

#include "categories.h"
#include "quiet_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int pipe_read = -1;
static int destination = -1;
static int finishing;
static int write_error;
static pthread_t reader;
static char pending[512];
static size_t pending_length;
static struct library_line kept[LIBRARY_LINE_SLOTS];
static int kept_count;

/* "[unit][E][tag][line]text": the text alone. */
static const char *report_text(const char *line)
{
    const char *text = line;
    for (int group = 0; group < 4 && *text == '['; ++group) {
        const char *end = strchr(text, ']');
        if (end == NULL) {
            return line;
        }
        text = end + 1;
    }
    return text;
}

/* The pair process a line of the multi-pair run names by its number ("process2 still running",
 * "create process 2 failed", "waitpid2 some error occurred"): its index, or -1. */
static int named_pair(const char *text)
{
    static const char *const words[] = {"process", "waitpid"};
    for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); ++i) {
        const char *at = strstr(text, words[i]);
        if (at == NULL) {
            continue;
        }
        at += strlen(words[i]);
        if (*at == ' ') {
            ++at;
        }
        char *end = NULL;
        long number = strtol(at, &end, 10);
        if (end != at && number >= 1 && number <= COHPROBE_PAIR_SLOTS) {
            return (int)number - 1;
        }
    }
    return -1;
}

static void keep(const char *text, int pair_index)
{
    if (kept_count >= LIBRARY_LINE_SLOTS) {
        return;
    }
    struct library_line *entry = &kept[kept_count];
    size_t length = strlen(text);
    length = length < sizeof(entry->text) ? length : sizeof(entry->text) - 1;
    memcpy(entry->text, text, length);
    entry->text[length] = '\0';
    entry->pair_index = pair_index;
    __atomic_store_n(&kept_count, kept_count + 1, __ATOMIC_RELEASE);
}

/* What a pressure run did not stress: no category of its own, but the reason of its sweep point. */
static int says_not_stressed(const char *text)
{
    return strncmp(text, NOT_SWEPT_LINE, strlen(NOT_SWEPT_LINE)) == 0 ||
           strncmp(text, IDLE_NOT_SWITCHED_LINE, strlen(IDLE_NOT_SWITCHED_LINE)) == 0;
}

static void keep_line(const char *line)
{
    const char *text = report_text(line);
    if (find_line_category(text) != NULL || says_not_stressed(text)) {
        keep(text, named_pair(text));
    }
}

void library_lines_note(const char *text, int pair_index)
{
    keep(text, pair_index);
}

static void pass_on(const char *data, size_t length)
{
    while (length > 0 && write_error == 0) {
        ssize_t written = write(destination, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            write_error = written < 0 ? errno : EIO;
            return;
        }
        data += written;
        length -= (size_t)written;
    }
}

/* Lines longer than the buffer are read in parts, each part as a line of its own. */
static void take(const char *data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (data[i] == '\n' || pending_length == sizeof(pending) - 1) {
            pending[pending_length] = '\0';
            keep_line(pending);
            pending_length = 0;
            if (data[i] == '\n') {
                continue;
            }
        }
        pending[pending_length++] = data[i];
    }
}

static void *reader_main(void *unused)
{
    (void)unused;
    char buffer[4096];
    for (;;) {
        /* Asked before the read: a read that finds the pipe empty after the runner had finished
         * writing has passed on everything. Processes that outlive the run (the guardian of the
         * sweep's end) may hold the pipe open, so its end of file is not waited for. */
        int last = __atomic_load_n(&finishing, __ATOMIC_ACQUIRE);
        struct pollfd ready = {pipe_read, POLLIN, 0};
        (void)poll(&ready, 1, last ? 0 : 100);
        ssize_t got = read(pipe_read, buffer, sizeof(buffer));
        if (got > 0) {
            pass_on(buffer, (size_t)got);
            take(buffer, (size_t)got);
        } else if (got == 0 || (errno == EAGAIN && last)) {
            return NULL;
        }
    }
}

int library_lines_start(int to)
{
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        return -1;
    }
    (void)fflush(stdout);
    if (dup2(channel[1], STDOUT_FILENO) < 0 || fcntl(channel[0], F_SETFL, O_NONBLOCK) != 0) {
        int error = errno;
        (void)dup2(to, STDOUT_FILENO);
        (void)close(channel[0]);
        (void)close(channel[1]);
        errno = error;
        return -1;
    }
    (void)close(channel[1]);
    pipe_read = channel[0];
    destination = to;
    int result = start_quiet_thread(&reader, reader_main);
    if (result != 0) {
        (void)dup2(to, STDOUT_FILENO);
        (void)close(pipe_read);
        pipe_read = -1;
        errno = result;
        return -1;
    }
    return 0;
}

int library_lines_finish(void)
{
    if (pipe_read < 0) {
        return 0;
    }
    (void)fflush(stdout);
    (void)dup2(destination, STDOUT_FILENO);
    __atomic_store_n(&finishing, 1, __ATOMIC_RELEASE);
    (void)pthread_join(reader, NULL);
    if (pending_length > 0) {
        pending[pending_length] = '\0';
        keep_line(pending);
        pending_length = 0;
    }
    (void)close(pipe_read);
    pipe_read = -1;
    return write_error;
}

int library_lines_count(void)
{
    return __atomic_load_n(&kept_count, __ATOMIC_ACQUIRE);
}

const struct library_line *library_line_at(int index)
{
    return index >= 0 && index < library_lines_count() ? &kept[index] : NULL;
}

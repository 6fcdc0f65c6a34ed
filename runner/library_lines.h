/*
 * The library's own lines on its way to where they go: the library reports a refusal, a pair
 * process that was killed as overdue or could not be created, a pinning or set-up failure, on its
 * standard output (and in the platform log) and nowhere else. The runner passes that output on
 * unchanged and keeps the lines that say why a run or a pair did not pass (categories.h).
 */
#ifndef COHPROBE_RUNNER_LIBRARY_LINES_H
#define COHPROBE_RUNNER_LIBRARY_LINES_H

/* A line kept: its text without the report's prefix, and the pair process it names (its index
 * in the topology), or -1 where it names none. */
struct library_line {
    char text[200];
    int pair_index;
};

#define LIBRARY_LINE_SLOTS 16

/* The library's last lines of a pressure run that swept nothing, or switched no idle state; each
 * kept, its text after the prefix the reason of the sweep's point. */
#define NOT_SWEPT_LINE "no frequency swept and no idle state switched: "
#define IDLE_NOT_SWITCHED_LINE "no idle state switched: "

/* Standard output becomes a pipe whose reader passes everything on to the file descriptor to;
 * 0, or -1 (with errno) when that cannot be set up: the lines then go to standard output as they
 * are, unread. */
int library_lines_start(int to);
/* Every line written so far passed on; standard output is the descriptor to again. 0, or the
 * errno of a failed write to it. */
int library_lines_finish(void);
/* Keeps a line of the runner's own beside the library's, for the pair index (or -1). */
void library_lines_note(const char *text, int pair_index);
/* The kept lines, in the order they came. */
int library_lines_count(void);
const struct library_line *library_line_at(int index);

#endif

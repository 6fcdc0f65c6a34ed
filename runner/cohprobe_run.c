/*
 * cohprobe-run: the pair test and the pressure run for test harnesses. A host program of the
 * library's C interface: the library's own code runs the tests; this program checks the
 * arguments (options.c), decides whether the device offers anything to test (device_check.c),
 * runs the test with progress and a stop (runs.c, progress.c), reads the library's lines on the
 * way (library_lines.c), builds one record of test points from what came back (record.c,
 * categories.c), and writes it as text, KTAP or JSON (format_*.c) with kselftest's exit
 * statuses.
 */
#define _GNU_SOURCE
#include "device_check.h"
#include "formats.h"
#include "library_lines.h"
#include "options.h"
#include "record.h"
#include "run_metadata.h"
#include "runs.h"
#include "timeline.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The whole record fits: it reaches the file in the final flush, whose error is the one to say.
 * The text's record goes out on standard output, the other formats' on a stream of their own. */
static char document_buffer[1 << 16];
static char stdout_buffer[1 << 16];

/* The stream the record goes to, and in *lines_to where the library's own lines go: outside the
 * text they go to standard error, so that standard output holds the document alone. */
static FILE *document_stream(const struct options *options, int *lines_to)
{
    if (options->format == FORMAT_TEXT) {
        *lines_to = dup(STDOUT_FILENO);
        return stdout;
    }
    (void)fflush(stdout);
    FILE *out = NULL;
    int document = dup(STDOUT_FILENO);
    if (document < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || (out = fdopen(document, "w")) == NULL) {
        (void)fprintf(stderr, "%s: cannot set standard output aside: %s\n", program, strerror(errno));
        return NULL;
    }
    (void)setvbuf(out, document_buffer, _IOFBF, sizeof(document_buffer));
    *lines_to = STDERR_FILENO;
    return out;
}

/* 0, or the errno of the write that failed. */
static int write_record(FILE *out, const struct run_record *record, enum format format)
{
    int lost = ferror(stdout) ? EIO : 0;
    (void)fflush(stdout);
    switch (format) {
    case FORMAT_KTAP:
        write_ktap(out, record);
        break;
    case FORMAT_JSON:
        write_json(out, record);
        break;
    default:
        write_text(out, record);
        break;
    }
    errno = 0;
    if (fflush(out) != 0 || ferror(out)) {
        lost = errno != 0 ? errno : EIO;
    }
    if (out != stdout && fclose(out) != 0 && lost == 0) {
        lost = errno;
    }
    return lost;
}

int main(int argc, char *argv[])
{
    catch_stop_signals();
    (void)setvbuf(stdout, stdout_buffer, _IOFBF, sizeof(stdout_buffer));
    struct options options;
    int done = 0;
    int status = parse_options(argc, argv, &options, &done);
    if (done || status != 0) {
        return status;
    }
    if (timeline_open(&options) != 0) {
        return EXIT_FAIL;
    }
    int lines_to = -1;
    FILE *out = document_stream(&options, &lines_to);
    if (out == NULL) {
        return EXIT_FAIL;
    }
    static struct run_metadata metadata;
    metadata_start(&metadata);
    static struct outcome outcome;
    status = check_device(&options, &outcome);
    if (status != 0) {
        return status;
    }
    if (!outcome.discovery_failed) {
        metadata_before_run(&metadata);
    }
    int capturing = lines_to >= 0 && library_lines_start(lines_to) == 0;
    run_tests(&options, &outcome);
    int lost = capturing ? library_lines_finish() : 0;
    metadata_end(&metadata, &outcome);
    static struct run_record record;
    build_record(&outcome, &options, &record);
    record.metadata = &metadata;
    int timeline_lost = timeline_end(&options, &record);
    int document_lost = write_record(out, &record, options.format);
    lost = document_lost != 0 ? document_lost : lost;
    if (lost != 0) {
        (void)fprintf(stderr, "%s: the record could not be written to standard output: %s\n", program, strerror(lost));
    }
    return end_status(&outcome, lost != 0 || timeline_lost != 0);
}

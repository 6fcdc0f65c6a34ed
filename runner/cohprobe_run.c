/*
 * cohprobe-run: the pair test and the pressure run for test harnesses. A host program of the
 * library's C interface: the library's own code runs the tests; this program checks the
 * arguments (options.c), decides whether the device offers anything to test (device_check.c),
 * runs the test with progress and a stop (runs.c, progress.c), builds one record of test points
 * from what came back (record.c), and writes it as text, KTAP or JSON (format_*.c) with
 * kselftest's exit statuses.
 */
#define _GNU_SOURCE
#include "device_check.h"
#include "formats.h"
#include "options.h"
#include "record.h"
#include "runs.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The stream the record goes to. Outside the text, the library's own lines go to standard error,
 * so that standard output holds the document alone. */
static FILE *document_stream(const struct options *options)
{
    if (options->format == FORMAT_TEXT) {
        return stdout;
    }
    (void)fflush(stdout);
    FILE *out = NULL;
    int document = dup(STDOUT_FILENO);
    if (document < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || (out = fdopen(document, "w")) == NULL) {
        (void)fprintf(stderr, "%s: cannot set standard output aside: %s\n", program, strerror(errno));
        return NULL;
    }
    return out;
}

static void write_record(FILE *out, const struct run_record *record, enum format format)
{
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
    (void)fflush(out);
}

int main(int argc, char *argv[])
{
    struct options options;
    int done = 0;
    int status = parse_options(argc, argv, &options, &done);
    if (done || status != 0) {
        return status;
    }
    FILE *out = document_stream(&options);
    if (out == NULL) {
        return EXIT_FAIL;
    }
    static struct outcome outcome;
    status = check_device(&options, &outcome);
    if (status != 0) {
        return status;
    }
    run_tests(&options, &outcome);
    static struct run_record record;
    build_record(&outcome, &options, &record);
    write_record(out, &record, options.format);
    return end_status(&outcome);
}

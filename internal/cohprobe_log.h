/*
 * The one reporting step of the library: an error line on standard output and the same report as a
 * platform-log record. Private to the library's sources.
 *
 * A source file names its unit once, before any report:
 *     namespace { constexpr char log_unit[] = "node"; }
 * and reports with the message text that follows the common prefix:
 *     COHPROBE_REPORT("read_node", "node %s read fail err %d\n", path, result);
 *
 * The arguments are evaluated once for the line and once for the record, so pass plain values
 * (copy errno into a local first: printing may change it).
 */
#ifndef COHPROBE_LOG_H
#define COHPROBE_LOG_H

#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include "hilog_print.h"

#define COHPROBE_LOG_PREFIX "[L2Cache][E][%s][%d]"
#define COHPROBE_LOG_RECORD_PREFIX "[%{public}s:%{public}s:%{public}d] "
#define COHPROBE_LOG_DOMAIN 0xD004890u
#define COHPROBE_LOG_TAG "L2Cache"
/* Linker-visible name: the linker provides __start_/__stop_ symbols for it. */
#define COHPROBE_LOG_SECTION "cohprobe_log_formats"

#ifdef __cplusplus
namespace cohprobe::log {
/* First four bytes of this library's GNU build id, most significant first; 0 when it has none. */
uint32_t module_id();
/* Distance of a record format from the start of the log-format section. */
uint32_t format_offset(const char *record_format);
/* Every signal that can be held waits while a report line is written, then the mask is given back. */
void hold_output_signals(sigset_t *previous);
void release_output_signals(const sigset_t *previous);
} // namespace cohprobe::log
#endif

/*
 * Standard output is a pipe or a file whenever a harness or a log collector reads it, and the pair
 * processes end with _exit, so every line is flushed at once rather than left in a buffer. Every
 * signal that can be held waits while the line is written: a handler without SA_RESTART (the pair
 * test's one-second tick, or one of the host's) that runs while standard output is a full pipe
 * ends the write early, and the C library then drops what it had not written.
 */
#define COHPROBE_REPORT(tag, msg, ...) COHPROBE_REPORT_UNIT(log_unit, tag, msg __VA_OPT__(, ) __VA_ARGS__)

/*
 * The same report with the source unit given by the caller, for code that one source file shares
 * between several units (the cpufreq and devfreq backends): the record names the unit of the
 * backend that reported, while its format stays a static of the call site.
 */
#define COHPROBE_REPORT_UNIT(unit, tag, msg, ...)                                                                      \
    do {                                                                                                               \
        __attribute__((section(COHPROBE_LOG_SECTION), used)) static const char cohprobe_record_format[] =              \
            COHPROBE_LOG_RECORD_PREFIX COHPROBE_LOG_PREFIX msg "\n";                                                   \
        sigset_t cohprobe_output_mask;                                                                                 \
        ::cohprobe::log::hold_output_signals(&cohprobe_output_mask);                                                   \
        (void)printf(COHPROBE_LOG_PREFIX msg, (tag), __LINE__ __VA_OPT__(, ) __VA_ARGS__);                             \
        (void)fflush(stdout);                                                                                          \
        ::cohprobe::log::release_output_signals(&cohprobe_output_mask);                                                \
        (void)HiLogPrintDictNew(COHPROBE_HILOG_TYPE_CORE, COHPROBE_HILOG_LEVEL_ERROR, COHPROBE_LOG_DOMAIN,             \
                                COHPROBE_LOG_TAG, ::cohprobe::log::module_id(),                                        \
                                ::cohprobe::log::format_offset(cohprobe_record_format), cohprobe_record_format,        \
                                (unit), (tag), __LINE__, (tag), __LINE__ __VA_OPT__(, ) __VA_ARGS__);                  \
    } while (0)

#endif

/*
 * The platform log's entry point, as the library calls it. On the target the platform's own log
 * library provides it; elsewhere the stand-in beside this header does.
 */
#ifndef COHPROBE_HILOG_PRINT_H
#define COHPROBE_HILOG_PRINT_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    COHPROBE_HILOG_TYPE_CORE = 3,
    COHPROBE_HILOG_LEVEL_ERROR = 6,
};

/*
 * Sends one record. fmt_offset is the distance of fmt from the start of the caller's log-format
 * section and module is the caller's module identifier; privacy flags such as "%{public}s" are
 * allowed in fmt. Returns the number of bytes sent, or -1 when the record could not be sent.
 */
int HiLogPrintDictNew(int type, int level, unsigned int domain, const char *tag, unsigned int module,
                      unsigned int fmt_offset, const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif

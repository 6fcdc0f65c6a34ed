/*
 * Bounds-checking C functions, as the library calls them. On the target the platform's own
 * bounds-checking library provides them; elsewhere the stand-in beside this header does.
 */
#ifndef COHPROBE_SECUREC_H
#define COHPROBE_SECUREC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Formats at most count characters (and never more than dest_max - 1) into dest, which stays
 * terminated. Returns the number of characters written, or -1 when the text does not fit, the
 * arguments are invalid or formatting fails.
 */
int snprintf_s(char *dest, size_t dest_max, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Parses buffer like sscanf; returns the number of fields converted (-1 for no input at all). */
int sscanf_s(const char *buffer, const char *format, ...) __attribute__((format(scanf, 2, 3)));

/* Fills count bytes of dest with c; 0 on success, non-zero when count exceeds dest_max or dest is
 * null (then nothing past dest_max is written). */
int memset_s(void *dest, size_t dest_max, int c, size_t count);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Forced into every C++ compile of the musl build (cmake/aarch64-linux-musl.cmake). libstdc++'s
 * headers were configured for glibc and test its version with __GLIBC_PREREQ, which musl does not
 * define: a C library that is not glibc has none of the versions asked for.
 */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif

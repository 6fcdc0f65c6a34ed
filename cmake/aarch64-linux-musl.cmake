# Cross build for 64-bit Arm Linux with musl, the target's own C library, from Debian's packages:
# the cross compiler of g++-aarch64-linux-gnu and musl-dev:arm64 (headers and start files under
# /usr/include/aarch64-linux-musl and /usr/lib/aarch64-linux-musl, the loader at
# /lib/ld-musl-aarch64.so.1). The specs file that musl-dev installs swaps glibc's headers, start
# files and C library for musl's in every compile and link.
#
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-musl.cmake -DBUILD_TESTING=OFF
#
# It builds the library, the stand-ins of compat/ and the command. The library uses no C++ runtime
# (no exceptions, no RTTI, no heap, only C library calls), so libstdc++ is needed for its headers
# only: C++ sources are compiled against libstdc++'s headers in front of musl's own (the order its
# <cstdlib> and friends need, since they reach the C headers with #include_next), and every
# program and library is linked by the C driver, which adds no libstdc++ and no libgcc_s. The test
# programs need the C++ runtime (GoogleTest) and stay in the glibc cross build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(COHPROBE_MUSL_SPECS /usr/lib/aarch64-linux-musl/musl-gcc.specs)
if(NOT EXISTS ${COHPROBE_MUSL_SPECS})
  message(FATAL_ERROR "No ${COHPROBE_MUSL_SPECS}: install musl-dev:arm64 "
    "(dpkg --add-architecture arm64; apt-get update; apt-get install musl-dev:arm64)")
endif()
# libstdc++'s headers of the cross compiler: the version-independent part and the target's part.
file(GLOB COHPROBE_LIBSTDCXX_DIRS LIST_DIRECTORIES true /usr/aarch64-linux-gnu/include/c++/*)
list(SORT COHPROBE_LIBSTDCXX_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET COHPROBE_LIBSTDCXX_DIRS 0 COHPROBE_LIBSTDCXX_DIR)
if(NOT EXISTS ${COHPROBE_LIBSTDCXX_DIR}/aarch64-linux-gnu/bits/c++config.h)
  message(FATAL_ERROR "No libstdc++ headers of the AArch64 cross compiler: install g++-aarch64-linux-gnu")
endif()

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
# The C driver for C++ too: it compiles .cpp files as C++ but links no C++ runtime.
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-gcc)
# Atomic read-modify-writes inline (load/store-exclusive): the outlined helpers of the cross
# compiler's libgcc find the processor's atomics through glibc's __getauxval, which musl has not.
set(COHPROBE_MUSL_ATOMICS "-mno-outline-atomics")
set(CMAKE_C_FLAGS_INIT "-specs=${COHPROBE_MUSL_SPECS} ${COHPROBE_MUSL_ATOMICS}")
# libstdc++'s configuration header asks glibc's version macro, which musl does not define; the
# forced header answers "no such version" for every test, the choice for a C library not glibc.
set(CMAKE_CXX_FLAGS_INIT "-specs=${COHPROBE_MUSL_SPECS} ${COHPROBE_MUSL_ATOMICS} -isystem ${COHPROBE_LIBSTDCXX_DIR} \
-isystem ${COHPROBE_LIBSTDCXX_DIR}/aarch64-linux-gnu \
-include ${CMAKE_CURRENT_LIST_DIR}/musl-libstdcxx-headers.h -fno-exceptions -fno-rtti")
# The compile flags are part of every link line as well: the specs file rules the links too.

# Libraries and packages of the target (the platform's libhilog and libsec_shared, when built with
# COHPROBE_USE_PLATFORM_LIBS) are looked up under COHPROBE_TARGET_SYSROOT only, programs on the
# build machine.
if(NOT DEFINED COHPROBE_TARGET_SYSROOT)
  set(COHPROBE_TARGET_SYSROOT /usr/aarch64-linux-musl)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES COHPROBE_TARGET_SYSROOT)
set(CMAKE_FIND_ROOT_PATH ${COHPROBE_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${COHPROBE_TARGET_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# musl's loader is installed on the build machine by musl:arm64, so qemu-aarch64 runs the programs
# without a library prefix.
find_program(COHPROBE_QEMU_AARCH64 qemu-aarch64)
if(COHPROBE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${COHPROBE_QEMU_AARCH64})
endif()

# Cross build for 64-bit Arm Linux with the Debian cross toolchain (g++-aarch64-linux-gnu).
# The target's C library and runtime live under /usr/aarch64-linux-gnu; libraries, headers and
# packages are looked up there only, programs (code generators, nm) on the build machine.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Another AArch64 toolchain of the same shape (a musl one: aarch64-linux-musl-gcc with its own
# sysroot) is used by setting COHPROBE_TARGET_TRIPLE and COHPROBE_TARGET_SYSROOT on the command line.
#
# Test programs built this way run under qemu-aarch64 when it is installed: ctest prefixes every
# test program with the emulator. Tests that run under the rig name it as a plain command, so the
# rig found in PATH must be a native one that puts the emulator in front of the program itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT DEFINED COHPROBE_TARGET_TRIPLE)
  set(COHPROBE_TARGET_TRIPLE aarch64-linux-gnu)
endif()
# The compiler checks run in projects of their own: they must see the same choice.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES COHPROBE_TARGET_TRIPLE COHPROBE_TARGET_SYSROOT)
set(CMAKE_C_COMPILER ${COHPROBE_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${COHPROBE_TARGET_TRIPLE}-g++)

if(NOT DEFINED COHPROBE_TARGET_SYSROOT)
  set(COHPROBE_TARGET_SYSROOT /usr/${COHPROBE_TARGET_TRIPLE})
endif()
set(CMAKE_FIND_ROOT_PATH ${COHPROBE_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not hand the build machine's libraries to the target link.
set(ENV{PKG_CONFIG_LIBDIR} ${COHPROBE_TARGET_SYSROOT}/lib/pkgconfig:/usr/lib/${COHPROBE_TARGET_TRIPLE}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(COHPROBE_QEMU_AARCH64 qemu-aarch64)
if(COHPROBE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${COHPROBE_QEMU_AARCH64} -L ${COHPROBE_TARGET_SYSROOT})
endif()

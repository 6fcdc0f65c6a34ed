# What `cpack` makes in a build directory, from the same tree that `cmake --install` puts in place:
# - always a .tar.gz bundle, cohprobe-<version>-<processor>-linux-<C library>.tar.gz, with the
#   command, the libraries (libcohprobe.so and, unless built with the platform's own libraries,
#   the stand-ins libhilog.so and libsec_shared.so), the public header, the pkg-config file, the
#   CMake package and the manual page, under one top folder. The command finds its libraries
#   through $ORIGIN run paths, the package files locate the tree relative to themselves: the
#   bundle runs from any folder it is unpacked into.
# - for an AArch64 build against glibc, also a .deb for arm64 Debian boards, installing under
#   /usr. Its architecture and dependencies are stated here, not read from the build machine: the
#   cross C library is not an installed arm64 package, so dpkg-shlibdeps has nothing to go by.
include(CheckSymbolExists)
check_symbol_exists(__GLIBC__ features.h COHPROBE_TARGET_IS_GLIBC)
if(COHPROBE_TARGET_IS_GLIBC)
  set(COHPROBE_TARGET_C_LIBRARY gnu)
else()
  # The only other C library the library is written for.
  set(COHPROBE_TARGET_C_LIBRARY musl)
endif()

set(CPACK_PACKAGE_NAME cohprobe)
set(CPACK_PACKAGE_VENDOR "cohprobe developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Stress test of the cache-coherent interconnect and caches of multi-cluster Arm CPUs")
set(CPACK_PACKAGE_FILE_NAME
  "cohprobe-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-linux-${COHPROBE_TARGET_C_LIBRARY}")
set(CPACK_GENERATOR TGZ)
# A device needs no debug information; the build tree keeps it.
set(CPACK_STRIP_FILES ON)
# Nothing but the installed tree: no copy of the sources.
set(CPACK_SOURCE_GENERATOR "")

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64" AND COHPROBE_TARGET_IS_GLIBC)
  list(APPEND CPACK_GENERATOR DEB)
  set(COHPROBE_DEB_MAINTAINER "cohprobe developers <cohprobe@localhost>" CACHE STRING
    "Maintainer field of the .deb")
  # The highest glibc symbol version that the library, the stand-ins and the command need is
  # GLIBC_2.34 (__libc_start_main and the process calls since glibc merged libpthread); the
  # arm64 kernel stage checks this line against the built objects.
  set(COHPROBE_DEB_DEPENDS "libc6 (>= 2.34)" CACHE STRING "Depends field of the .deb")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${COHPROBE_DEB_DEPENDS}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${COHPROBE_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # The first line of the field is CPACK_PACKAGE_DESCRIPTION_SUMMARY; these follow it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Runs pairs of processes pinned to CPUs of different clusters that pass a
shared buffer back and forth and check every byte, alone or while every
cluster's frequency is swept with the idle states off. The library
libcohprobe.so serves host test programs through its C interface.")
endif()
include(CPack)

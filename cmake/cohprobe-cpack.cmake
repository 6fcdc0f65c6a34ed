# What `cpack` makes in a build directory, from the same tree that `cmake --install` puts in place:
# - always a .tar.gz bundle, cohprobe-<version>-<processor>-linux-<C library>.tar.gz: the whole
#   installed tree (programs, libcohprobe.so, header, pkg-config file, CMake package, manual
#   pages, LICENSE) under one top folder. The stand-ins for the platform libraries are inside
#   libcohprobe.so. The programs find the library through $ORIGIN run paths, the package files
#   locate the tree relative to themselves: the bundle runs from any folder it is unpacked into.
# - for the AArch64 glibc build, the Debian packages for arm64 boards, installing under /usr, one
#   per installed component:
#     libcohprobe<soversion>  the library (Debian names a shared library's package after its
#                             soname, so that two sonames can be installed at once), with shlibs
#                             and the ldconfig trigger;
#     cohprobe                the programs and their manual pages;
#     cohprobe-dev            header, libcohprobe.so link, pkg-config file and CMake package;
#   each with its copyright file and compressed changelog in /usr/share/doc/<package>. Their
#   architecture and dependencies are stated here, not read from the build machine: the cross C
#   library is not an installed arm64 package, so dpkg-shlibdeps has nothing to go by.
if(NOT COHPROBE_TARGET_IS_GLIBC)
  # The only other C library the library is written for.
  set(COHPROBE_TARGET_C_LIBRARY musl)
else()
  set(COHPROBE_TARGET_C_LIBRARY gnu)
endif()

set(CPACK_PACKAGE_NAME cohprobe)
set(CPACK_PACKAGE_VENDOR "cohprobe developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME
  "cohprobe-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-linux-${COHPROBE_TARGET_C_LIBRARY}")
set(CPACK_GENERATOR TGZ)
# The bundle is one tree of every component, as `cmake --install` installs it.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
# A device needs no debug information; the build tree keeps it.
set(CPACK_STRIP_FILES ON)
# Nothing but the installed tree: no copy of the sources.
set(CPACK_SOURCE_GENERATOR "")

if(COHPROBE_MAKES_DEB)
  list(APPEND CPACK_GENERATOR DEB)
  # The project's maintainers' role address: the packages name who answers for them.
  set(COHPROBE_DEB_MAINTAINER "cohprobe maintainers <maintainers@cohprobe.org>" CACHE STRING
    "Maintainer field of the .deb packages")
  # The highest glibc symbol version that the library and the programs need is GLIBC_2.34
  # (__libc_start_main and the process calls since glibc merged libpthread); the qemu-user stage
  # checks this line against the built objects.
  set(COHPROBE_DEB_DEPENDS "libc6 (>= 2.34)" CACHE STRING "C library dependency of the .deb packages")
  set(library_package libcohprobe${PROJECT_VERSION_MAJOR})
  set(exact "(= ${PROJECT_VERSION})")
  # The first line of each description is its package's synopsis (so no package-wide summary is
  # set: CPack would put it in front of every description).
  set(synopsis "cache-coherency stress test of multi-cluster Arm CPUs")

  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL library command development)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${COHPROBE_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${library_package})
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_MULTIARCH same)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${COHPROBE_DEB_DEPENDS}")
  set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "${synopsis} - library
The library libcohprobe.so runs pairs of processes pinned to CPUs of
different clusters that pass a shared buffer back and forth and check every
byte, alone or while every cluster's frequency is swept with the idle states
off. Host test programs use it through its C interface.")

  set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME cohprobe)
  set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION utils)
  # python3 for cohprobe-report.
  set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS "${library_package} ${exact}, ${COHPROBE_DEB_DEPENDS}, python3")
  set(CPACK_DEBIAN_COMMAND_DESCRIPTION "${synopsis}
The command cohprobe runs pairs of processes pinned to CPUs of different
clusters that pass a shared buffer back and forth and check every byte,
alone or while every cluster's frequency is swept with the idle states off.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME cohprobe-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  # The CMake package names the programs too, so it needs them installed.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${library_package} ${exact}, cohprobe ${exact}")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${synopsis} - development files
The header cohprobe.h, the pkg-config file and the CMake package
(cohprobe::cohprobe) for host test programs built against libcohprobe.")

  # The library package's control files: whose package a program linked against the library
  # depends on, and the loader cache brought up to date once dpkg is done.
  set(deb_dir ${CMAKE_CURRENT_BINARY_DIR}/deb)
  file(WRITE ${deb_dir}/control/shlibs
    "libcohprobe ${PROJECT_VERSION_MAJOR} ${library_package} (>= ${PROJECT_VERSION})\n")
  file(WRITE ${deb_dir}/control/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${deb_dir}/control/shlibs ${deb_dir}/control/triggers)

  # Every package's /usr/share/doc/<package>: the copyright file and the changelog, compressed
  # without name and time stamp. Only the packages carry them.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/copyright ${deb_dir}/copyright @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/changelog ${deb_dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${deb_dir}/changelog.gz
    COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" sh ${COHPROBE_GZIP} ${deb_dir}/changelog ${deb_dir}/changelog.gz
    DEPENDS ${deb_dir}/changelog VERBATIM)
  add_custom_target(cohprobe_deb_changelog ALL DEPENDS ${deb_dir}/changelog.gz)
  set(deb_packages ${library_package} cohprobe cohprobe-dev)
  foreach(component package IN ZIP_LISTS CPACK_COMPONENTS_ALL deb_packages)
    install(FILES ${deb_dir}/copyright ${deb_dir}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()
include(CPack)

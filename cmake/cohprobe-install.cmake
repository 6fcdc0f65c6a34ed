# What `cmake --install` puts in place, in components that the Debian packages are made of:
#   library      libcohprobe.so.<version> and its soname link;
#   command      the programs of COHPROBE_PROGRAMS and the scripts of COHPROBE_SCRIPTS (each
#                runner/NAME), and their compressed manual pages;
#   development  the header, the libcohprobe.so link, a pkg-config file and the CMake package
#                (targets exported by CMake: cohprobe::cohprobe, the programs as imported
#                executables, the version file);
#   license      LICENSE under share/doc/cohprobe (a package carries its own copyright file).
# The pkg-config file and the CMake package locate the installation relative to themselves, and
# the programs find the library through a run path relative to themselves: an installed tree can
# be moved.
include(CMakePackageConfigHelpers)

set(COHPROBE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/cohprobe)
set(COHPROBE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS libcohprobe EXPORT cohprobe-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)

file(RELATIVE_PATH COHPROBE_LIBDIR_FROM_BINDIR /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
# Manual pages are written in roff and kept as they are; the installed copies are compressed as
# man reads them. gzip -n leaves out the name and time stamp, so that the file is the same for
# every build.
find_program(COHPROBE_GZIP gzip REQUIRED)
set(COHPROBE_COMPRESSED_PAGES "")
foreach(program ${COHPROBE_PROGRAMS})
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${COHPROBE_LIBDIR_FROM_BINDIR}")
  # The command shares its name with the package's library target.
  if(program STREQUAL "cohprobe")
    set_target_properties(${program} PROPERTIES EXPORT_NAME command)
  endif()
endforeach()
foreach(program ${COHPROBE_PROGRAMS} ${COHPROBE_SCRIPTS})
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" sh ${COHPROBE_GZIP}
            ${PROJECT_SOURCE_DIR}/doc/${program}.1 ${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/${program}.1 VERBATIM)
  list(APPEND COHPROBE_COMPRESSED_PAGES ${page})
endforeach()
add_custom_target(cohprobe_manual_pages ALL DEPENDS ${COHPROBE_COMPRESSED_PAGES})
install(TARGETS ${COHPROBE_PROGRAMS} EXPORT cohprobe-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)
foreach(script ${COHPROBE_SCRIPTS})
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/runner/${script} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)
endforeach()
install(FILES ${COHPROBE_COMPRESSED_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT command)

install(FILES ${PROJECT_SOURCE_DIR}/include/cohprobe.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

# pkg-config: prefix relative to the directory of the .pc file. The stand-ins are inside the
# library; only the platform's own libraries are the library's to name.
file(RELATIVE_PATH COHPROBE_PC_PREFIX_FROM_PCDIR
  /prefix/${COHPROBE_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" COHPROBE_PC_PREFIX_FROM_PCDIR "${COHPROBE_PC_PREFIX_FROM_PCDIR}")
set(COHPROBE_PC_LIBS_PRIVATE "")
if(COHPROBE_USE_PLATFORM_LIBS)
  foreach(platform_library ${COHPROBE_HILOG_LIBRARY} ${COHPROBE_SECUREC_LIBRARY})
    string(APPEND COHPROBE_PC_LIBS_PRIVATE " ${platform_library}")
  endforeach()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cohprobe.pc.in ${CMAKE_CURRENT_BINARY_DIR}/cohprobe.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cohprobe.pc DESTINATION ${COHPROBE_PKGCONFIG_DIR} COMPONENT development)

# CMake package: the exported targets, a config file that includes them, and the version file.
install(EXPORT cohprobe-targets NAMESPACE cohprobe:: FILE cohprobeTargets.cmake
  DESTINATION ${COHPROBE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/cohprobeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/cohprobeConfig.cmake
  INSTALL_DESTINATION ${COHPROBE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/cohprobeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cohprobeConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/cohprobeConfigVersion.cmake
        DESTINATION ${COHPROBE_PACKAGE_DIR} COMPONENT development)

# What `cmake --install` puts in place for host programs besides the library, the command and the
# header: a pkg-config file and a CMake package with the imported target cohprobe::cohprobe.
# Both locate the installation relative to themselves, so an installed tree can be moved.
include(CMakePackageConfigHelpers)

set(COHPROBE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/cohprobe)
set(COHPROBE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The library's runtime dependencies that are installed beside it: the stand-ins for the platform
# libraries. A program links only libcohprobe; the linker still has to find these to check the
# library's own references, and the loader to load them.
if(COHPROBE_USE_PLATFORM_LIBS)
  set(COHPROBE_PACKAGE_DEPENDENT_LIBS "")
else()
  set(COHPROBE_PACKAGE_DEPENDENT_LIBS hilog sec_shared)
endif()
# A library found beside libcohprobe.so at run time, wherever the installation went.
set_target_properties(libcohprobe PROPERTIES INSTALL_RPATH "$ORIGIN")

# pkg-config: prefix relative to the directory of the .pc file.
file(RELATIVE_PATH COHPROBE_PC_PREFIX_FROM_PCDIR
  /prefix/${COHPROBE_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" COHPROBE_PC_PREFIX_FROM_PCDIR "${COHPROBE_PC_PREFIX_FROM_PCDIR}")
set(COHPROBE_PC_LIBS_PRIVATE "")
foreach(dependent ${COHPROBE_PACKAGE_DEPENDENT_LIBS})
  string(APPEND COHPROBE_PC_LIBS_PRIVATE " -l${dependent}")
endforeach()
if(COHPROBE_USE_PLATFORM_LIBS)
  foreach(platform_library ${COHPROBE_HILOG_LIBRARY} ${COHPROBE_SECUREC_LIBRARY})
    string(APPEND COHPROBE_PC_LIBS_PRIVATE " ${platform_library}")
  endforeach()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cohprobe.pc.in ${CMAKE_CURRENT_BINARY_DIR}/cohprobe.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cohprobe.pc DESTINATION ${COHPROBE_PKGCONFIG_DIR})

# CMake package.
set(COHPROBE_LIBRARY_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}cohprobe${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
set(COHPROBE_LIBRARY_SONAME ${CMAKE_SHARED_LIBRARY_PREFIX}cohprobe${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/cohprobeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/cohprobeConfig.cmake
  INSTALL_DESTINATION ${COHPROBE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/cohprobeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cohprobeConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/cohprobeConfigVersion.cmake
        DESTINATION ${COHPROBE_PACKAGE_DIR})

# GoogleTest for a cross build. Debian's libgtest-dev holds build-machine binaries only, so the
# test framework is compiled here from its sources for the target. Only what the tests link is
# built. find_package(GTest) afterwards takes these targets instead of searching the sysroot.
set(COHPROBE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest sources to build for the target (Debian package googletest)")
if(NOT EXISTS ${COHPROBE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${COHPROBE_GOOGLETEST_SOURCE_DIR}: install the "
                      "googletest package or set COHPROBE_GOOGLETEST_SOURCE_DIR")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "GoogleTest is part of the cross test build only" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${COHPROBE_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

foreach(component gtest gtest_main gmock gmock_main)
  if(TARGET ${component} AND NOT TARGET GTest::${component})
    add_library(GTest::${component} ALIAS ${component})
  endif()
endforeach()

set(_cohprobe_gtest_config_dir ${CMAKE_BINARY_DIR}/cross-googletest-config)
file(WRITE ${_cohprobe_gtest_config_dir}/GTestConfig.cmake
  "# The GTest:: targets are defined by the cross build of GoogleTest in this build tree.\n")
set(GTest_DIR ${_cohprobe_gtest_config_dir} CACHE PATH "GoogleTest package of the cross build" FORCE)

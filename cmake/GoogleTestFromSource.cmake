# GoogleTest and GoogleMock compiled with this build's compiler and standard
# library, from the sources Debian ships (package googletest): the system's
# libgtest and libgmock are built against libstdc++ and cannot be linked
# where the tree is compiled against another standard library. They define
# the targets GTest::gtest, GTest::gtest_main and GTest::gmock, as
# find_package(GTest) does.
set(NIMBREL_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest's source tree, for builds with NIMBREL_STATIC_CXX_LIBS")
if(NOT EXISTS "${NIMBREL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "no GoogleTest sources in ${NIMBREL_GOOGLETEST_SOURCE_DIR} "
                      "(scripts/bootstrap installs them)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${NIMBREL_GOOGLETEST_SOURCE_DIR}" googletest EXCLUDE_FROM_ALL)

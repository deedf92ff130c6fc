# nimbrel_test(<name> SOURCES ... LIBS ... [CONCURRENCY] [SERVERS])
# Builds one GoogleTest executable and registers its cases with CTest under
# labels: "servers" for suites that start real servers or outside programs
# (rclone, nginx, Apache, lighttpd, ffmpeg, curl), "unit" for the rest, which
# need nothing but themselves; and "concurrency" besides for CONCURRENCY
# suites, which also run under ThreadSanitizer.
add_custom_target(concurrency_tests)

function(nimbrel_test name)
  cmake_parse_arguments(ARG "CONCURRENCY;SERVERS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(ARG_SERVERS)
    set(labels servers)
  endif()
  if(ARG_CONCURRENCY)
    list(APPEND labels concurrency)
    add_dependencies(concurrency_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120)
  # The labels are set on the cases once CTest has discovered them, from a
  # file it reads after the discovery's own: gtest_discover_tests would split
  # a list of labels into separate property arguments.
  set(label_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${label_file}"
       "if(${name}_TESTS)\n"
       "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_file}")
endfunction()

# nimbrel_test(<name> SOURCES ... LIBS ... [CONCURRENCY])
# Builds one GoogleTest executable and registers its cases with CTest.
# CONCURRENCY marks suites that also run under ThreadSanitizer.
add_custom_target(concurrency_tests)

function(nimbrel_test name)
  cmake_parse_arguments(ARG "CONCURRENCY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # One label each: a list would be split into separate property arguments.
  set(label unit)
  if(ARG_CONCURRENCY)
    set(label concurrency)
    add_dependencies(concurrency_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS ${label} TIMEOUT 120)
endfunction()

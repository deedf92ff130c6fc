# nimbrel_test(<name> SOURCES ... LIBS ... [CONCURRENCY])
# Builds one GoogleTest executable and registers its cases with CTest.
# CONCURRENCY marks suites that also run under ThreadSanitizer.
add_custom_target(concurrency_tests)

function(nimbrel_test name)
  cmake_parse_arguments(ARG "CONCURRENCY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(ARG_CONCURRENCY)
    set(labels unit concurrency)
    add_dependencies(concurrency_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${labels}" TIMEOUT 120)
endfunction()

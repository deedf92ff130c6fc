# nimbrel_fuzz_target(<name> SOURCES ... LIBS ...)
# Builds one libFuzzer target. Its seeds live in fuzz/corpus/<name>/, where
# scripts/fuzz and the replay in scripts/test find it; fuzz/<name>.dict, when
# present, is its dictionary.
if(NOT NIMBREL_SANITIZE STREQUAL "fuzzer")
  message(FATAL_ERROR "NIMBREL_BUILD_FUZZ needs NIMBREL_SANITIZE=fuzzer (the fuzz preset)")
endif()

add_custom_target(fuzz_targets)

function(nimbrel_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
endfunction()

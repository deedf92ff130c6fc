# On macOS the engine links the libcurl of the SDK, the one every Mac has in
# /usr/lib, and never one a search path happens to find first (Homebrew has
# another, built to read a CA file rather than the system trust store). The
# SDK's curl headers are the compiler's own. Defines CURL::libcurl, as
# find_package(CURL) does.
if(CMAKE_OSX_SYSROOT AND IS_DIRECTORY "${CMAKE_OSX_SYSROOT}")
  set(macos_sdk "${CMAKE_OSX_SYSROOT}")
else()
  # CMake 4 leaves the SDK to the compiler, which takes xcrun's default.
  execute_process(COMMAND xcrun --sdk macosx --show-sdk-path
                  OUTPUT_VARIABLE macos_sdk OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
set(NIMBREL_SDK_CURL "${macos_sdk}/usr/lib/libcurl.tbd")
if(NOT EXISTS "${NIMBREL_SDK_CURL}" OR NOT EXISTS "${macos_sdk}/usr/include/curl/curl.h")
  message(FATAL_ERROR "the macOS SDK at ${macos_sdk} has no libcurl")
endif()
add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_LINK_LIBRARIES "${NIMBREL_SDK_CURL}")
message(STATUS "libcurl: ${NIMBREL_SDK_CURL}")
unset(macos_sdk)

# The Boost releases the tree builds and passes its suites against: Debian's
# 1.81 and Homebrew's 1.89 and 1.90. Each release removes something (1.83 the
# single-file build of Boost.URL, 1.87 Boost.JSON's aliases of other libraries'
# types, 1.90 adds pure virtuals to Beast's parser), so a release outside the
# range stops the build here, by name, rather than in a header it changed.
set(NIMBREL_BOOST_OLDEST 1.81)
set(NIMBREL_BOOST_NEWEST 1.90)

# find_package is asked for no version, so that a release outside the range is
# refused below, by name, rather than passed over in its search.
find_package(Boost CONFIG REQUIRED)
if("${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}" VERSION_LESS NIMBREL_BOOST_OLDEST OR
   "${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}" VERSION_GREATER NIMBREL_BOOST_NEWEST)
  message(FATAL_ERROR
    "Boost ${Boost_VERSION} (${Boost_DIR}) is outside the releases this tree is built "
    "and tested with: ${NIMBREL_BOOST_OLDEST} to ${NIMBREL_BOOST_NEWEST}.")
endif()
message(STATUS "Boost ${Boost_VERSION}: ${Boost_DIR}")

# The engine's compiled Boost libraries, JSON and URL. Everyday builds link
# them as the system has them. With NIMBREL_STATIC_CXX_LIBS nothing of Boost
# may be left to load at run time: Boost.JSON is compiled in from its
# single-file build, as is Boost.URL up to 1.82; from 1.83 on, which has no
# such build, Boost.URL is linked from its static library, which must then be
# built against the same standard library as the engine (Homebrew's is).
# Sets NIMBREL_BOOST_URL_FROM_SOURCE.
macro(nimbrel_find_boost_libraries)
  set(NIMBREL_BOOST_URL_FROM_SOURCE OFF)
  if(NOT NIMBREL_STATIC_CXX_LIBS)
    find_package(Boost ${Boost_VERSION} EXACT CONFIG REQUIRED COMPONENTS json url)
  elseif(Boost_VERSION VERSION_LESS 1.83)
    set(NIMBREL_BOOST_URL_FROM_SOURCE ON)
  else()
    set(Boost_USE_STATIC_LIBS ON)
    find_package(Boost ${Boost_VERSION} EXACT CONFIG REQUIRED COMPONENTS url)
  endif()
endmacro()

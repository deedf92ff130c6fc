// Boost.JSON and Boost.URL compiled into the engine, for builds that link no
// Boost library: the shipped engine, which must run where no Boost is
// installed, and builds against a standard library other than the one the
// system's Boost libraries were compiled for.
#include <boost/json/src.hpp>
// From 1.83 on Boost.URL has no single-file build and comes from its static
// library instead (cmake/Boost.cmake).
#ifdef NIMBREL_BOOST_URL_FROM_SOURCE
#include <boost/url/src.hpp>
#endif

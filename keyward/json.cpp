// Boost.JSON is compiled into keyward from its headers, so the helper links
// nothing beyond the system.
#include <boost/json/src.hpp>

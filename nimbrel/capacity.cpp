#include "nimbrel/capacity.h"

#include <sys/resource.h>
#ifdef __APPLE__
#include <sys/syslimits.h>  // OPEN_MAX
#endif

#include <algorithm>
#include <climits>

namespace nimbrel {

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = kMostDescriptors;
  if (limit.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, limit.rlim_max);
#ifdef __APPLE__
  // macOS refuses a soft limit above OPEN_MAX, whatever the hard limit says.
  wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return kMostDescriptors;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace nimbrel

#include "nimbrel/capacity.h"

#include <sys/resource.h>
#ifdef __APPLE__
#include <sys/syslimits.h>  // OPEN_MAX
#endif

#include <algorithm>
#include <climits>

namespace nimbrel {

std::optional<rlim_t> softLimitToAsk(const rlimit& current, rlim_t systemMost) {
  rlim_t wanted = std::min<rlim_t>(kMostDescriptors, systemMost);
  if (current.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, current.rlim_max);
  if (current.rlim_cur == RLIM_INFINITY || current.rlim_cur >= wanted) return std::nullopt;
  return wanted;
}

std::size_t raiseDescriptorLimit() {
#ifdef __APPLE__
  // macOS refuses a soft limit above OPEN_MAX however high the hard limit
  // is, and its hard limit is often RLIM_INFINITY.
  constexpr rlim_t kSystemMost = OPEN_MAX;
#else
  constexpr rlim_t kSystemMost = RLIM_INFINITY;
#endif
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (auto wanted = softLimitToAsk(limit, kSystemMost)) {
    rlimit raised = limit;
    raised.rlim_cur = *wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return kMostDescriptors;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace nimbrel

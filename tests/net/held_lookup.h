// A getaddrinfo in front of the C library's that holds lookups of one host
// name until released: a resolver that stalls, for tests of what waits on it.
// Linked into a test executable, it stands in for the C library's function
// in every library of the process; other names pass through unchanged.
#pragma once

#include <chrono>

namespace nimbrel::test_support {

inline constexpr const char* kHeldHost = "held-lookup.test";

// Waits until a lookup of kHeldHost has begun; false when `bound` passed first.
[[nodiscard]] bool waitForHeldLookup(std::chrono::milliseconds bound);

// Lets held lookups of kHeldHost, and later ones, fail as unknown names. A
// held lookup also gives up by itself after a minute, so no thread waits on
// a test that failed before releasing it.
void releaseHeldLookups();

}  // namespace nimbrel::test_support

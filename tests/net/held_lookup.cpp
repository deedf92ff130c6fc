/*
 * Takes the place of getaddrinfo and blocks a lookup of kHeldHost until releaseHeldLookups is
 * called or a minute has passed, with one shared Hold through which the lookup and the test signal
 * each other.
 */
#include "tests/net/held_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace nimbrel::test_support {
namespace {

struct Hold {
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  // Not set back anywhere, so lookups of the host after the first release fail at once.
  bool released = false;
};

Hold& hold() {
  static Hold instance;
  return instance;
}

}  // namespace

bool waitForHeldLookup(std::chrono::milliseconds bound) {
  auto& h = hold();
  std::unique_lock<std::mutex> lock(h.mu);
  return h.changed.wait_for(lock, bound, [&] { return h.started > 0; });
}

void releaseHeldLookups() {
  auto& h = hold();
  std::lock_guard<std::mutex> guard(h.mu);
  h.released = true;
  h.changed.notify_all();
}

}  // namespace nimbrel::test_support

// As glibc declares it: without noexcept, being a cancellation point.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using namespace nimbrel::test_support;
  if (node && std::strcmp(node, kHeldHost) == 0) {
    auto& h = hold();
    std::unique_lock<std::mutex> lock(h.mu);
    ++h.started;
    h.changed.notify_all();
    // Waiting gives up the mutex, so the test can meanwhile read started and set released.
    h.changed.wait_for(lock, std::chrono::minutes(1), [&] { return h.released; });
    return EAI_NONAME;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // RTLD_NEXT skips this definition; a search from the start could find it again and recurse.
  static auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, result);
}

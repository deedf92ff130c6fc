// A fair mutex whose waiters give up when their context ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <list>

#include "nimbrel/net/context.h"
#include "nimbrel/net/mutex.h"

namespace nimbrel {

// Work on an account holds its lock across drive requests that may take a
// minute; a request waiting for it must still keep its own deadline and give
// up when its client goes away. Waiters are served in the order they came, so
// no request is overtaken until its deadline runs out; one whose context ends
// leaves the queue at once. Lockable, so std::unique_lock takes it too.
class CAPABILITY("mutex") ContextMutex {
 public:
  ContextMutex() = default;
  ContextMutex(const ContextMutex&) = delete;
  ContextMutex& operator=(const ContextMutex&) = delete;

  void lock() ACQUIRE();
  // Takes the mutex only when it is free and nobody waits for it.
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true);
  // Hands the mutex to the waiter that came first, if any.
  void unlock() RELEASE();

  // Takes the mutex once every earlier waiter has had it, unless `ctx` ends
  // first. Not annotated: it takes the mutex only when it succeeds, which
  // the analysis cannot read from a std::expected.
  [[nodiscard]] std::expected<void, net::ContextError> lock(const net::Context& ctx);

  // How many wait for the mutex now; tests wait for a waiter to queue.
  [[nodiscard]] std::size_t waitingForTesting();

 private:
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;    // the mutex has been handed to it
    bool cancelled = false;  // its context was cancelled
  };

  // Leaf lock, held only to hand the mutex over; never while a context is
  // cancelled or a subscription to one ends, since a cancel takes it.
  net::Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::list<Waiter*> queue_ GUARDED_BY(mu_);  // in the order the waiters came
};

}  // namespace nimbrel

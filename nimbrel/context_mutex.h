// A fair mutex whose waiters give up when their context ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <list>
#include <mutex>

#include "nimbrel/net/context.h"

namespace nimbrel {

// Work on an account holds its lock across drive requests that may take a
// minute; a request waiting for it must still keep its own deadline and give
// up when its client goes away. Waiters are served in the order they came, so
// no request is overtaken until its deadline runs out; one whose context ends
// leaves the queue at once. Lockable, so std::unique_lock takes it too.
class ContextMutex {
 public:
  ContextMutex() = default;
  ContextMutex(const ContextMutex&) = delete;
  ContextMutex& operator=(const ContextMutex&) = delete;

  void lock();
  // Takes the mutex only when it is free and nobody waits for it.
  [[nodiscard]] bool try_lock();
  // Hands the mutex to the waiter that came first, if any.
  void unlock();

  // Takes the mutex once every earlier waiter has had it, unless `ctx` ends
  // first.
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
  std::mutex mu_;
  bool held_ = false;         // guarded by mu_
  std::list<Waiter*> queue_;  // guarded by mu_; in the order the waiters came
};

}  // namespace nimbrel

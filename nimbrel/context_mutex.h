// A mutex whose waiters give up when their context ends.
#pragma once

#include <condition_variable>
#include <expected>
#include <mutex>

#include "nimbrel/net/context.h"

namespace nimbrel {

// Work on an account holds its lock across drive requests that may take a
// minute; a request waiting for it must still keep its own deadline and give
// up when its client goes away. Lockable, so std::unique_lock takes it too.
class ContextMutex {
 public:
  void lock();
  [[nodiscard]] bool try_lock();
  void unlock();

  // Takes the mutex once it is free, unless `ctx` ends first.
  [[nodiscard]] std::expected<void, net::ContextError> lock(const net::Context& ctx);

 private:
  std::mutex mu_;  // guards held_; a leaf lock, held only to hand the mutex over
  std::condition_variable released_;
  bool held_ = false;
};

}  // namespace nimbrel

#include "nimbrel/context_mutex.h"

namespace nimbrel {

void ContextMutex::lock() {
  std::unique_lock<std::mutex> guard(mu_);
  released_.wait(guard, [this] { return !held_; });
  held_ = true;
}

bool ContextMutex::try_lock() {
  std::lock_guard<std::mutex> guard(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void ContextMutex::unlock() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    held_ = false;
  }
  released_.notify_one();
}

std::expected<void, net::ContextError> ContextMutex::lock(const net::Context& ctx) {
  std::unique_lock<std::mutex> guard(mu_);
  auto freed = ctx.wait(guard, released_, [this] { return !held_; });
  if (!freed) {
    // The wake-up of a release may have come to this waiter: pass it on.
    if (!held_) released_.notify_one();
    return std::unexpected(freed.error());
  }
  held_ = true;
  return {};
}

}  // namespace nimbrel

#include "nimbrel/context_mutex.h"

namespace nimbrel {

// What the mutex guards is the caller's; the wait for it the analysis checks
// in lock(ctx).
void ContextMutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  (void)lock(net::Context::background());
}

bool ContextMutex::try_lock() {
  net::MutexLock guard(mu_);
  if (held_ || !queue_.empty()) return false;
  held_ = true;
  return true;
}

void ContextMutex::unlock() {
  net::MutexLock guard(mu_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // Handed over, never released in between: nobody can overtake the waiter.
  auto* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->wake.notify_one();
}

std::size_t ContextMutex::waitingForTesting() {
  net::MutexLock guard(mu_);
  return queue_.size();
}

std::expected<void, net::ContextError> ContextMutex::lock(const net::Context& ctx) {
  net::MutexLock guard(mu_);
  if (!held_ && queue_.empty()) {
    held_ = true;
    return {};
  }
  if (auto ended = ctx.err()) return std::unexpected(*ended);
  Waiter self;
  auto place = queue_.insert(queue_.end(), &self);
  guard.unlock();
  // A cancel wakes this waiter under mu_, so the wake-up cannot slip in
  // between its check and its wait; a deadline is waited for directly.
  auto watch = ctx.onCancel([this, &self] {
    net::MutexLock cancelling(mu_);
    self.cancelled = true;
    self.wake.notify_one();
  });
  guard.lock();
  auto deadline = ctx.deadline();
  while (!self.granted && !self.cancelled && !(deadline && net::Clock::now() >= *deadline)) {
    if (deadline) {
      self.wake.wait_until(guard.native(), *deadline);
    } else {
      self.wake.wait(guard.native());
    }
  }
  if (!self.granted) queue_.erase(place);
  bool granted = self.granted;
  bool cancelled = self.cancelled;
  guard.unlock();
  watch = {};  // ends the subscription without mu_ held: its callback may be running
  if (granted) return {};
  return std::unexpected(cancelled ? net::ContextError::cancelled
                                   : net::ContextError::deadlineExceeded);
}

}  // namespace nimbrel

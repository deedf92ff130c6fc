// Deadlines and cancellation for blocking work. A Context is a cheap handle:
// copies share one state, and derived contexts end when their parent ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "nimbrel/net/thread_annotations.h"

namespace nimbrel::net {

using Clock = std::chrono::steady_clock;

enum class ContextError { cancelled, deadlineExceeded };

class Context {
 public:
  // Ends when told to, or never.
  static Context background();

  // A child that ends with this context, or on its own cancel().
  [[nodiscard]] Context withCancel() const;
  // A child whose deadline is the earlier of this context's and `deadline`.
  [[nodiscard]] Context withDeadline(Clock::time_point deadline) const;
  [[nodiscard]] Context withTimeout(Clock::duration timeout) const;

  // Ends this context and every context derived from it; later calls do nothing.
  // Cancel callbacks run on the calling thread before it returns.
  void cancel() const;

  // Why the context has ended, or nothing while it is live. Reads the clock.
  [[nodiscard]] std::optional<ContextError> err() const;
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;

  // Keeps a cancel callback registered while it lives.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Context;
    struct State;
    Subscription(std::weak_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    void reset();
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Calls `callback` once when the context is cancelled (not when its deadline
  // passes: waiters track that through deadline()), at once if it already is.
  // The callback must be quick and must not block. Destroying the subscription
  // waits for a callback that is running on another thread.
  [[nodiscard]] Subscription onCancel(std::function<void()> callback) const;

  // Waits on `cv` (whose mutex `lock` holds) until `ready()` is true or the
  // context ends, whichever comes first.
  template <class Predicate>
  // `ready` needs the caller's mutex, which `lock` holds; the analysis cannot
  // tie a lock passed in to the mutex a predicate names.
  [[nodiscard]] std::expected<void, ContextError> wait(
      std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
      Predicate ready) const NO_THREAD_SAFETY_ANALYSIS {
    // The wake-up does not take the waiter's mutex (cancel() may be called by a
    // thread that holds it), so a cancel landing between the check and the
    // wait could be missed; waiting in short slices bounds that delay.
    if (ready()) return {};  // the common case on hot paths: no subscription needed
    auto wake = onCancel([&cv] { cv.notify_all(); });
    while (!ready()) {
      if (auto error = err()) return std::unexpected(*error);
      auto until = Clock::now() + kWakeSlice;
      if (auto end = deadline(); end && *end < until) until = *end;
      cv.wait_until(lock, until);
    }
    return {};
  }

  static constexpr auto kWakeSlice = std::chrono::milliseconds(25);

 private:
  using State = Subscription::State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  [[nodiscard]] Context derive(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace nimbrel::net

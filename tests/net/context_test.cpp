/*
 * Checks how contexts end: by cancellation, which passes from a context to those derived from it,
 * or by a deadline, which a derived context can only bring forward. It also covers the two ways of
 * noticing the end, blocking in wait and subscribing with onCancel, the latter raced against a
 * cancel from another thread.
 */
#include "nimbrel/net/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/joining_thread.h"

namespace nimbrel::net {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::background();
  EXPECT_FALSE(ctx.err());
  EXPECT_FALSE(ctx.deadline());
}

TEST(Context, CancelReachesDescendantsButNotParent) {
  auto parent = Context::background().withCancel();
  auto child = parent.withCancel();
  // An hour is far longer than the test runs, so this context can only end through its parent.
  auto grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_FALSE(parent.err());
  EXPECT_EQ(child.err(), ContextError::cancelled);
  EXPECT_EQ(grandchild.err(), ContextError::cancelled);
  parent.cancel();
  parent.cancel();  // a second call does nothing
  EXPECT_EQ(parent.err(), ContextError::cancelled);
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto parent = Context::background().withCancel();
  parent.cancel();
  // The new context reports its parent's reason at once, without waiting for its own hour.
  EXPECT_EQ(parent.withTimeout(1h).err(), ContextError::cancelled);
}

TEST(Context, DeadlineIsTheEarlierOne) {
  auto start = Clock::now();
  auto parent = Context::background().withDeadline(start + 1s);
  EXPECT_EQ(parent.withDeadline(start + 5s).deadline(), start + 1s);
  EXPECT_EQ(parent.withDeadline(start + 10ms).deadline(), start + 10ms);
  // A deadline already past ends the context on creation; no wait is needed to notice it.
  EXPECT_EQ(Context::background().withDeadline(start - 1ms).err(), ContextError::deadlineExceeded);
}

TEST(Context, WaitEndsWithReadinessCancelOrDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  auto expired = Context::background().withTimeout(20ms);
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_EQ(expired.wait(lock, cv, [&] { return ready; }).error(), ContextError::deadlineExceeded);

  // Bounded here and below: a wake-up that never comes ends the wait as a
  // deadline instead of holding the test.
  auto cancellable = Context::background().withTimeout(10s).withCancel();
  test_support::JoiningThread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancellable.cancel();
  });
  EXPECT_EQ(cancellable.wait(lock, cv, [&] { return ready; }).error(), ContextError::cancelled);
  // wait returns with the lock held even when it fails; unlocking a lock that is not held would
  // throw.
  lock.unlock();
  canceller.join();

  auto live = Context::background().withTimeout(10s).withCancel();
  test_support::JoiningThread setter([&] {
    std::lock_guard<std::mutex> guard(mu);
    ready = true;
    cv.notify_all();
  });
  // Either thread may get the mutex first. If the setter does, the predicate is already true and
  // the missed notification does not matter; if not, wait has to release the mutex for the setter
  // to get in.
  lock.lock();
  EXPECT_TRUE(live.wait(lock, cv, [&] { return ready; }).has_value());
}

TEST(Context, SubscriptionOutlivedByCancelIsNotCalled) {
  auto ctx = Context::background().withCancel();
  int calls = 0;
  {
    // The subscription lasts only as long as the returned object, so this one is gone before the
    // cancel and only the kept one counts.
    auto subscription = ctx.onCancel([&] { ++calls; });
  }
  auto kept = ctx.onCancel([&] { ++calls; });
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  auto late = ctx.onCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(Context, ConcurrentCancelAndUnsubscribe) {
  for (int round = 0; round < 200; ++round) {
    auto ctx = Context::background().withCancel();
    auto child = ctx.withCancel();
    std::atomic<int> hits{0};
    test_support::JoiningThread canceller([&] { ctx.cancel(); });
    {
      // Destroyed straight away, while the parent's cancel may be on its way down to the child.
      // The callback may run once or not at all, but not twice.
      auto subscription = child.onCancel([&] { hits.fetch_add(1); });
    }
    // After the join the cancel is complete, so the checks below do not depend on timing.
    canceller.join();
    EXPECT_LE(hits.load(), 1);
    EXPECT_EQ(child.err(), ContextError::cancelled);
  }
}

}  // namespace
}  // namespace nimbrel::net

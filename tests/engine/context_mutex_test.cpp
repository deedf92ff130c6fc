#include "nimbrel/context_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/joining_thread.h"

namespace nimbrel {
namespace {

// Lets go a mutex taken where the analysis cannot follow: through lock(ctx),
// whose success a std::expected tells, or a try_lock inside an assertion.
void release(ContextMutex& mu) NO_THREAD_SAFETY_ANALYSIS {
  mu.unlock();
}

using namespace std::chrono_literals;

TEST(ContextMutex, AWaiterGivesUpWhenItsContextEnds) {
  ContextMutex mu;
  std::unique_lock<ContextMutex> held(mu);

  // Both waits below are bounded: a cancel that never reaches the waiter, or
  // an unlock that never hands over, ends the wait as a deadline instead of
  // holding the test.
  auto cancelled = net::Context::background().withTimeout(10s).withCancel();
  auto waiting = std::async(std::launch::async, [&] { return mu.lock(cancelled); });
  cancelled.cancel();
  EXPECT_EQ(waiting.get(), std::unexpected(net::ContextError::cancelled));
  EXPECT_EQ(mu.lock(net::Context::background().withTimeout(30ms)),
            std::unexpected(net::ContextError::deadlineExceeded));
  EXPECT_FALSE(mu.try_lock());

  auto later = std::async(std::launch::async, [&] {
    auto taken = mu.lock(net::Context::background().withTimeout(10s));
    if (taken) release(mu);
    return taken.has_value();
  });
  held.unlock();
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(mu.try_lock());
  release(mu);
}

// Whoever came first is served first; one that gives up leaves its place at
// once, and the others keep theirs.
TEST(ContextMutex, WaitersAreServedInTheOrderTheyCame) {
  ContextMutex mu;
  auto leaving = net::Context::background().withCancel();
  std::mutex orderMu;
  std::vector<int> order;
  // Before the lock they wait for: however the test ends, it is let go
  // first and every waiter gets its turn before being joined.
  std::vector<test_support::JoiningThread> waiters;
  std::unique_lock<ContextMutex> held(mu);
  auto waitUntil = [&](std::size_t count) {
    for (auto end = net::Clock::now() + 10s; net::Clock::now() < end;) {
      if (mu.waitingForTesting() == count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  for (int waiter = 0; waiter < 5; ++waiter) {
    auto ctx = waiter == 2 ? leaving : net::Context::background();
    waiters.emplace_back([&, waiter, ctx] {
      if (!mu.lock(ctx)) return;
      {
        std::lock_guard<std::mutex> guard(orderMu);
        order.push_back(waiter);
      }
      release(mu);
    });
    ASSERT_TRUE(waitUntil(waiter + 1u));
  }
  leaving.cancel();
  ASSERT_TRUE(waitUntil(4));
  held.unlock();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(mu.waitingForTesting(), 0u);
  EXPECT_TRUE(mu.try_lock());
  release(mu);
}

// Threads that wait with and without deadlines never hold it together, and
// the ones that give up leave it to the others.
TEST(ContextMutex, ExcludesUnderContention) {
  ContextMutex mu;
  int inside = 0;
  int overlaps = 0;
  std::atomic<int> entries{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto ctx =
            t % 2 ? net::Context::background().withTimeout(100us) : net::Context::background();
        if (!mu.lock(ctx)) continue;
        if (++inside != 1) ++overlaps;
        --inside;
        ++entries;
        release(mu);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GE(entries.load(), 3 * 300);  // every wait without a deadline got in
}

}  // namespace
}  // namespace nimbrel

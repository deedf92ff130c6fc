#include "nimbrel/context_mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(ContextMutex, AWaiterGivesUpWhenItsContextEnds) {
  ContextMutex mu;
  std::unique_lock<ContextMutex> held(mu);

  auto cancelled = net::Context::background().withCancel();
  auto waiting = std::async(std::launch::async, [&] { return mu.lock(cancelled); });
  cancelled.cancel();
  EXPECT_EQ(waiting.get(), std::unexpected(net::ContextError::cancelled));
  EXPECT_EQ(mu.lock(net::Context::background().withTimeout(30ms)),
            std::unexpected(net::ContextError::deadlineExceeded));
  EXPECT_FALSE(mu.try_lock());

  auto later = std::async(std::launch::async, [&] {
    auto taken = mu.lock(net::Context::background());
    if (taken) mu.unlock();
    return taken.has_value();
  });
  held.unlock();
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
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
        mu.unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GE(entries.load(), 3 * 300);  // every wait without a deadline got in
}

}  // namespace
}  // namespace nimbrel

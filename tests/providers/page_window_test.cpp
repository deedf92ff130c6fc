#include "nimbrel/providers/page_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

namespace nimbrel::providers {
namespace {

using namespace std::chrono_literals;
using net::Context;

// Counts down as std::latch does, but a wait gives up after ten seconds: a
// window that never makes the calls awaited fails the test instead of
// holding it.
class BoundedLatch {
 public:
  explicit BoundedLatch(int count) : count_(count) {}
  void countDown() {
    std::lock_guard lock(mu_);
    --count_;
    reached_.notify_all();
  }
  [[nodiscard]] bool wait() {
    std::unique_lock lock(mu_);
    return reached_.wait_for(lock, 10s, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable reached_;
  int count_;
};

// A page's content is its number times ten; a negative one stops the asking.
PageWindow<int>::StopsAsking stopsOnNegative() {
  return [](const int& fetched, int) { return fetched < 0; };
}

TEST(PageWindow, HandsPagesOverInOrderAndHoldsNoMoreThanItsWidth) {
  constexpr int kWidth = 3;
  std::atomic<int> takingNext{1};
  std::mutex mu;
  std::multiset<int> asked;
  bool pastTheWidth = false;
  PageWindow<int> window(
      Context::background(), PagePlan{.first = 1, .last = 30, .width = kWidth},
      [&](const Context&, int page) {
        std::lock_guard lock(mu);
        asked.insert(page);
        // The page being taken and the `kWidth` after it, once it is handed over.
        pastTheWidth |= page > takingNext + kWidth;
        return page * 10;
      },
      stopsOnNegative());
  for (int page = 1; page <= 30; ++page) {
    takingNext = page;
    EXPECT_EQ(window.take(page), page * 10);
  }
  EXPECT_EQ(window.take(31), std::nullopt);
  std::lock_guard lock(mu);
  EXPECT_FALSE(pastTheWidth);
  EXPECT_EQ(asked.size(), 30u);
  EXPECT_EQ(std::set<int>(asked.begin(), asked.end()).size(), 30u);
}

TEST(PageWindow, AStoppingPageEndsTheAsking) {
  constexpr int kWidth = 3;
  std::mutex mu;
  int highestAsked = 0;
  PageWindow<int> window(
      Context::background(), PagePlan{.first = 1, .last = 100, .width = kWidth},
      [&](const Context&, int page) {
        std::lock_guard lock(mu);
        highestAsked = std::max(highestAsked, page);
        return page == 4 ? -1 : page * 10;
      },
      stopsOnNegative());
  for (int page = 1; page <= 3; ++page) EXPECT_EQ(window.take(page), page * 10);
  EXPECT_EQ(window.take(4), -1);
  EXPECT_EQ(window.take(4 + kWidth), std::nullopt);
  std::lock_guard lock(mu);
  EXPECT_LT(highestAsked, 4 + kWidth);
}

TEST(PageWindow, AfterFinishThePagesInFlightCanStillBeTaken) {
  // Page 1 is answered once pages 2 and 3 are in flight beside it.
  BoundedLatch inFlight(2);
  PageWindow<int> window(
      Context::background(), PagePlan{.first = 1, .last = 10, .width = 3},
      [&](const Context&, int page) {
        if (page == 1) {
          EXPECT_TRUE(inFlight.wait());
        }
        if (page == 2 || page == 3) inFlight.countDown();
        return page * 10;
      },
      stopsOnNegative());
  EXPECT_EQ(window.take(1), 10);
  window.finish();
  EXPECT_EQ(window.take(2), 20);
  EXPECT_EQ(window.take(3), 30);
  EXPECT_EQ(window.take(5), std::nullopt);  // never within the width before finish()
}

TEST(PageWindow, LettingGoCancelsOrAwaitsThePagesInFlight) {
  for (auto unfinished : {PagePlan::Unfinished::awaited, PagePlan::Unfinished::cancelled}) {
    SCOPED_TRACE(unfinished == PagePlan::Unfinished::awaited ? "awaited" : "cancelled");
    BoundedLatch started(1);
    std::optional<net::ContextError> ended;
    {
      PageWindow<int> window(
          Context::background(),
          PagePlan{.first = 1, .last = 1, .width = 1, .unfinished = unfinished},
          [&](const Context& ctx, int) {
            started.countDown();
            std::mutex mu;
            std::condition_variable never;
            std::unique_lock lock(mu);
            auto waited = ctx.withTimeout(1s).wait(lock, never, [] { return false; });
            ended = waited.error();
            return 0;
          },
          stopsOnNegative());
      ASSERT_TRUE(started.wait());
    }
    EXPECT_EQ(ended, unfinished == PagePlan::Unfinished::awaited
                         ? net::ContextError::deadlineExceeded
                         : net::ContextError::cancelled);
  }
}

}  // namespace
}  // namespace nimbrel::providers

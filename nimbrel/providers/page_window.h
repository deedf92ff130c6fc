// The pages of a listing fetched a few at a time on threads of their own and
// handed over in page order, so that a far drive costs one round trip per few
// pages instead of one per page, while no more than a few pages are held.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "nimbrel/net/context.h"
#include "nimbrel/net/mutex.h"

namespace nimbrel::providers {

struct PagePlan {
  int first = 0;  // the pages asked, first to last
  int last = 0;
  // Pages asked at once, and pages held past the one the caller takes next.
  int width = 1;
  // What letting the window go does to pages still in flight: those of a
  // drive that renews its login from answers are awaited, so no renewal is
  // lost; a page asked only in case the folder goes on is cancelled.
  enum class Unfinished { awaited, cancelled } unfinished = Unfinished::awaited;
};

// Fetch runs on the window's threads, several at once, with a context that
// ends with the caller's (and, for cancelled pages, when the window is let
// go). Once a fetched page is one that stopsAsking (a failure, or the end of
// the folder), no further page is asked. Take pages in ascending order; a
// page the window did not ask is the caller's to fetch. Only the caller's
// thread may call the members.
template <class Page>
class PageWindow {
 public:
  using Fetch = std::function<Page(const net::Context& ctx, int page)>;
  using StopsAsking = std::function<bool(const Page& fetched, int page)>;

  PageWindow(const net::Context& ctx, PagePlan plan, Fetch fetch, StopsAsking stopsAsking)
      : ctx_(ctx.withCancel()),
        plan_(plan),
        fetch_(std::move(fetch)),
        stopsAsking_(std::move(stopsAsking)),
        next_(plan.first),
        taking_(plan.first) {
    int threads = std::min(plan.width, plan.last - plan.first + 1);
    try {
      while (std::ssize(threads_) < threads) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // With fewer threads the listing only goes slower; with none, the
      // caller fetches every page itself.
      if (threads_.empty()) stopped_ = true;
    }
  }

  ~PageWindow() {
    {
      net::MutexLock lock(mu_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (plan_.unfinished == PagePlan::Unfinished::cancelled) ctx_.cancel();
    join();
  }

  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  // The page once fetched, or nothing when the window has not asked it and
  // will not. The wait lasts no longer than the fetch, which honours the
  // caller's context.
  [[nodiscard]] std::optional<Page> take(int page) {
    net::MutexLock lock(mu_);
    taking_ = page;
    changed_.notify_all();
    changed_.wait(lock.native(),
                  [&]() REQUIRES(mu_) { return fetched_.contains(page) || !willAsk(page); });
    auto found = fetched_.find(page);
    if (found == fetched_.end()) return std::nullopt;
    Page taken = std::move(found->second);
    fetched_.erase(found);
    taking_ = page + 1;
    changed_.notify_all();
    return taken;
  }

  // Asks no further page and waits for those in flight, which can still be
  // taken: from here on the caller fetches alone.
  void finish() {
    {
      net::MutexLock lock(mu_);
      stopped_ = true;
    }
    changed_.notify_all();
    join();
  }

 private:
  [[nodiscard]] bool willAsk(int page) const REQUIRES(mu_) {
    return page < next_ || (!stopped_ && page <= plan_.last);
  }

  void run() {
    for (;;) {
      int page = 0;
      {
        net::MutexLock lock(mu_);
        changed_.wait(lock.native(), [&]() REQUIRES(mu_) {
          return !willAsk(next_) || next_ < taking_ + plan_.width;
        });
        if (!willAsk(next_)) return;
        page = next_++;
      }
      auto fetched = fetch_(ctx_, page);
      bool stops = stopsAsking_(fetched, page);
      {
        net::MutexLock lock(mu_);
        fetched_.emplace(page, std::move(fetched));
        if (stops) stopped_ = true;
      }
      changed_.notify_all();
    }
  }

  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  const net::Context ctx_;
  const PagePlan plan_;
  const Fetch fetch_;
  const StopsAsking stopsAsking_;

  net::Mutex mu_;  // a leaf lock, never held during a fetch
  std::condition_variable changed_;
  int next_ GUARDED_BY(mu_);    // the next page to ask
  int taking_ GUARDED_BY(mu_);  // the lowest page not yet handed over
  bool stopped_ GUARDED_BY(mu_) = false;
  std::map<int, Page> fetched_ GUARDED_BY(mu_);

  std::vector<std::thread> threads_;  // last: they start once everything above exists
};

}  // namespace nimbrel::providers

// Lets go, when a test's scope ends, of everything its threads may still be
// waiting on, so that a test that returns early from a failed assertion
// fails in seconds instead of hanging on a thread it joins.
//
// Declare it after every thread and future that may still wait when the
// scope ends, so that it is destroyed before they are joined; where a fatal
// assertion lies between starting two of them, declare the futures (empty)
// before it.
//
//   auto slow = Context::background().withCancel();
//   test_support::JoiningThread stalled([&] { (void)transport.roundTrip(slow, ...); });
//   test_support::ReleaseOnExit release(server, slow);
//   ASSERT_TRUE(server.waitForStalled(1));
#pragma once

#include <concepts>
#include <functional>
#include <vector>

#include "nimbrel/net/context.h"

namespace nimbrel::test_support {

// A fake server whose answers may stall (FakeHttpServer).
template <class T>
concept Stalling = requires(T& server) { server.stopStalling(); };
// Anything a thread may wait on until the test opens it (a gate).
template <class T>
concept Openable = requires(T& gate) { gate.open(); };

class ReleaseOnExit {
 public:
  // Each of `held` is released on destruction, in the order given: a fake
  // server stops stalling (the stalls in progress and any later one), a
  // context is cancelled, a gate is opened, a function (which sets what a
  // thread's loop waits for, say) is called. Servers and gates are held by
  // reference and must outlive this; contexts and functions are copied.
  template <class... Held>
  explicit ReleaseOnExit(Held&&... held) {
    (hold(held), ...);
  }
  ~ReleaseOnExit() {
    for (const auto& release : releases_) release();
  }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  template <Stalling Server>
  void hold(Server& server) {
    releases_.emplace_back([&server] { server.stopStalling(); });
  }
  void hold(const net::Context& ctx) {
    releases_.emplace_back([ctx] { ctx.cancel(); });
  }
  template <Openable Gate>
  void hold(Gate& gate) {
    releases_.emplace_back([&gate] { gate.open(); });
  }
  template <std::invocable Release>
  void hold(const Release& release) {
    releases_.emplace_back(release);
  }

  std::vector<std::function<void()>> releases_;
};

}  // namespace nimbrel::test_support

// The engine's stop signal: SIGINT, SIGTERM or a call of stop() ends it, and
// one thread waits for it between the ticks of the parent watch.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>

namespace nimbrel {

// Only one may exist at a time: it owns the process's SIGINT and SIGTERM
// handling while it lives. When destroyed it restores the previous handling,
// unless it has been stopped: the process is then ending, and later signals
// are ignored so that one arriving during tear-down cannot turn an orderly
// stop into a death by signal.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Ends the signal; later calls do nothing. Safe from any thread.
  void stop();
  [[nodiscard]] bool stopped() const { return stopped_.load(); }

  // Waits until the signal ends or `until` passes; true when it has ended.
  [[nodiscard]] bool waitUntil(std::chrono::steady_clock::time_point until);

 private:
  void drainWakeups();

  std::atomic<bool> stopped_{false};
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  struct sigaction previousInt_{};
  struct sigaction previousTerm_{};
};

}  // namespace nimbrel

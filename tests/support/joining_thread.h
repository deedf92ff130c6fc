// A thread joined when it goes out of scope, as std::jthread is: libc++,
// macOS's standard library, offers std::jthread only as an experimental
// feature (up to LLVM 19 at least), which the suites do not enable.
#pragma once

#include <concepts>
#include <thread>
#include <utility>

namespace nimbrel::test_support {

class JoiningThread {
 public:
  template <std::invocable Function>
  explicit JoiningThread(Function&& function) : thread_(std::forward<Function>(function)) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&&) = delete;
  ~JoiningThread() {
    if (thread_.joinable()) thread_.join();
  }

  void join() { thread_.join(); }

 private:
  std::thread thread_;
};

}  // namespace nimbrel::test_support

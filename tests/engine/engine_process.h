// Runs the nimbrel binary as the host does, with its own environment and its
// standard output and error captured, for tests of start-up and shutdown.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::test_support {

struct Launch {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // "NAME=value" entries; nothing else is inherited
  enum class Parent {
    test,              // the test process starts the engine itself
    leavesAfterStart,  // a go-between starts it and exits on leaveParent()
  };
  Parent parent = Parent::test;
  // The engine's soft and hard limits on open descriptors; nothing inherits
  // the test's.
  std::optional<rlimit> descriptorLimit;
};

class EngineProcess {
 public:
  explicit EngineProcess(const Launch& launch);
  ~EngineProcess();  // kills and reaps the engine if it still runs
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // For Parent::leavesAfterStart: ends the go-between; the engine is then
  // re-parented to this test process, which is its subreaper on Linux, and to
  // the system's process 1 elsewhere.
  void leaveParent();
  // Whether wait() can learn how the engine ended: it is this process's child
  // or, once its go-between has left, was handed to this process as a
  // subreaper, which only Linux has.
  [[nodiscard]] bool exitStatusVisible() const { return child_; }

  // The first line of standard output, without its line feed; nothing if the
  // stream ended or `bound` passed first.
  [[nodiscard]] std::optional<std::string> readLine(std::chrono::milliseconds bound);
  void signal(int signal) const;
  // The exit status once the engine has ended, -1 for a death by signal;
  // nothing if `bound` passed first. Reads both streams to their end.
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds bound);
  // Whether both output streams have ended (the engine is gone), waiting at
  // most `bound`; for engines that are not this process's child.
  [[nodiscard]] bool outputEnds(std::chrono::milliseconds bound);
  [[nodiscard]] bool alive() const;

  [[nodiscard]] const std::string& output() const { return output_; }
  [[nodiscard]] const std::string& errors() const { return errors_; }

 private:
  bool pump(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  bool child_ = true;
  bool reaped_ = false;
  pid_t goBetween_ = -1;
  int holdFd_ = -1;  // the go-between exits when this closes
  int outFd_ = -1;
  int errFd_ = -1;
  std::string output_;
  std::string errors_;
  std::size_t consumed_ = 0;  // of output_, by readLine
};

}  // namespace nimbrel::test_support

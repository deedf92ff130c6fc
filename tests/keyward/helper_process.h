// Runs keyward's main flow the way the host sees it: in a child process, with
// the request fed through a pipe, its output line and exit status captured.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "keyward/keyward.h"
#include "tests/keyward/fake_platform.h"

namespace keyward::testing {

struct HelperRun {
  std::string output;
  int exitStatus = -1;          // -1 unless the child exited normally
  std::size_t unreadInput = 0;  // input bytes still in the pipe when the child ended
};

struct RunOptions {
  bool closeInput = true;  // false: the host never closes standard input
  std::chrono::nanoseconds watchdog = kWatchdogDelay;
};

// Forks, runs Keyward::main with `platform` in the child and `input` on its
// standard input, and waits for it to end.
HelperRun runHelper(FakePlatform& platform, const std::string& input, RunOptions options = {});

// Starts `path` as a process with standard input a pipe that stays open until
// the process has ended.
struct ProcessRun {
  std::string output;
  std::string errors;
  int exitStatus = -1;
};
ProcessRun runProcess(const std::string& path, const std::string& input);

}  // namespace keyward::testing

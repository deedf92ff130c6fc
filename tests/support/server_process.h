// A server program run as a child process for the length of a test: its
// standard error kept in a log, its readiness awaited by polling, and the
// process stopped and reaped on every path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/unique_fd.h"

namespace nimbrel::test_support {

// Polls `ready` until it holds or `bound` passes; the waits between polls are
// short, so the caller sees readiness promptly.
template <class Predicate>
bool pollUntil(std::chrono::steady_clock::duration bound, Predicate ready) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The path of the first of `names` found on PATH or else in
// `extraDirectories` (sbin directories are not on every PATH). Throws
// std::runtime_error when none is installed.
[[nodiscard]] std::string installedProgram(std::initializer_list<std::string_view> names,
                                           const std::vector<std::string>& extraDirectories = {});

// A loopback port that was free a moment ago. The server binds it itself,
// so another process may take it first; the caller tries again then. Throws
// std::runtime_error when no port can be had.
[[nodiscard]] std::uint16_t freeLoopbackPort();

// How long a server may take to start answering.
inline constexpr std::chrono::seconds kServerStartBound{30};

struct Identity {
  uid_t uid;
  gid_t gid;
};

// The user "nobody" when the tests run as root, for servers that refuse to
// serve as root; nothing when the tests run unprivileged already.
[[nodiscard]] std::optional<Identity> unprivilegedIdentity();

class ServerProcess {
 public:
  // `name` starts every failure message, e.g. "rclone webdav".
  explicit ServerProcess(std::string name);
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the program at path `program` with standard input and output on
  // /dev/null and standard error in the log. With `runAs`, the child takes
  // that user and group before it runs the program. On Linux the child dies
  // with the test process. Throws std::runtime_error when it cannot start.
  void start(std::string program, const std::vector<std::string>& arguments,
             std::optional<Identity> runAs = std::nullopt);
  [[nodiscard]] bool running();
  // SIGTERM, then SIGKILL when it lingers; always reaped. Nothing when not running.
  void stop();

  // Everything the process wrote to standard error so far.
  [[nodiscard]] std::string log() const;
  // True once a HEAD request for `url` gets any HTTP answer; false when the
  // process exits or does not answer within a bound.
  [[nodiscard]] bool answers(const std::string& url);
  // Throws std::runtime_error with the name, `what` and the log.
  [[noreturn]] void fail(const std::string& what) const;

 private:
  std::string name_;
  UniqueFd log_;  // an unlinked file, kept across restarts
  pid_t pid_ = -1;
};

}  // namespace nimbrel::test_support

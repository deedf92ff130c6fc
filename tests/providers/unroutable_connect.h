// A connect in front of the C library's that fails connections to chosen
// loopback ports at once with the error of a host no route leads to, as macOS
// fails a LAN connection of a program whose application lacks the Local
// Network grant. Linked into a test executable, it stands in for the C
// library's function in every library of the process (not on macOS, whose
// two-level namespace binds libcurl to the system's own); other connections
// pass through unchanged.
#pragma once

#include <cstdint>

namespace nimbrel::test_support {

// While it lives, connections to 127.0.0.1:port fail with `error`
// (EHOSTUNREACH, ENETUNREACH), and are counted.
class UnroutablePort {
 public:
  UnroutablePort(std::uint16_t port, int error);
  ~UnroutablePort();
  UnroutablePort(const UnroutablePort&) = delete;
  UnroutablePort& operator=(const UnroutablePort&) = delete;

  // How many connections were failed so far.
  [[nodiscard]] int failedConnections() const;

 private:
  std::uint16_t port_;
};

}  // namespace nimbrel::test_support

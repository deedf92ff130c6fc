// A loopback port where connections are refused, for tests of what a client
// does when nothing listens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/unique_fd.h"

namespace nimbrel::test_support {

// The port stays bound (never listening) while the object lives, so nothing
// else on the machine can start listening there in the meantime, and the
// kernel answers every connection attempt with a reset.
class RefusingPort {
 public:
  RefusingPort();  // throws std::runtime_error when no port can be bound
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/PATH"
  [[nodiscard]] std::string url(std::string_view path = "/") const;

 private:
  UniqueFd socket_;
  std::uint16_t port_ = 0;
};

}  // namespace nimbrel::test_support

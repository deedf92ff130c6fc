// A listening IPv4 TCP socket for the HTTP server; the port may be chosen by
// the system.
#pragma once

#include <cstdint>
#include <string_view>

#include "nimbrel/net/failure.h"

namespace nimbrel::net {

// Owns the listening socket; closing it (or destroying the listener) makes
// new connection attempts fail. Not thread-safe: the server that serves it
// closes it from its accept loop.
class TcpListener {
 public:
  // Binds `ipv4Address` (dotted decimal) and `port` (0: the system chooses)
  // and starts listening. A malformed address is invalidArgument; a port in
  // use or not permitted is network.
  [[nodiscard]] static Result<TcpListener> open(std::string_view ipv4Address, std::uint16_t port);

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // The port actually bound; it stays known after close().
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  // The non-blocking listening descriptor, owned by this object.
  [[nodiscard]] int nativeHandle() const { return fd_; }
  void close() noexcept;

 private:
  TcpListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace nimbrel::net

/*
 * Opens a listening IPv4 socket and hands it out inside an owner that can be moved. open() puts
 * the new descriptor into a TcpListener at once, so each later early return closes it through the
 * destructor. Moving and close() leave -1 behind, which marks a descriptor as given up.
 */
#include "nimbrel/net/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "nimbrel/net/posix.h"

namespace nimbrel::net {

Result<TcpListener> TcpListener::open(std::string_view ipv4Address, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(ipv4Address).c_str(), &address.sin_addr) != 1) {
    return std::unexpected(Failure{FailureKind::invalidArgument, "not an IPv4 address"});
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected(systemFailure("socket", errno));
  TcpListener listener(fd, 0);  // closes the socket on every failure below

  if (!setNonBlockingCloseOnExec(fd)) return std::unexpected(systemFailure("fcntl", errno));
  // Lets a restarted engine take its port back from connections in TIME_WAIT;
  // a second live listener on the port is still refused.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    // errno is read while the return value is built, before `listener` is destroyed and its
    // ::close can overwrite it.
    return std::unexpected(systemFailure("bind", errno));
  }
  if (::listen(fd, SOMAXCONN) < 0) return std::unexpected(systemFailure("listen", errno));

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) < 0) {
    return std::unexpected(systemFailure("getsockname", errno));
  }
  // For port 0 only the system knows the number it chose, so the port is read back from the
  // socket.
  listener.port_ = ntohs(bound.sin_port);
  return listener;
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  // Without this test a self-move would close the very socket it should keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  close();
}

void TcpListener::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace nimbrel::net

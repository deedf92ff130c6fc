/*
 * Binds a loopback socket without ever listening on it, and builds URLs from the port number read
 * back.
 */
#include "tests/support/refusing_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/sockets.h"

namespace nimbrel::test_support {

RefusingPort::RefusingPort() : socket_(tcpSocket()) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still 0 here, so bind takes a free port of the kernel's choosing and getsockname
  // writes its number into address.
  if (!socket_.valid() ||
      ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("refusing port: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
}

std::string RefusingPort::url(std::string_view path) const {
  std::string out = "http://127.0.0.1:" + std::to_string(port_);
  // An empty path becomes "/" and "dav" becomes "/dav".
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace nimbrel::test_support

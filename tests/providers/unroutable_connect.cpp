/*
 * Puts a process-wide connect in front of the C library's and keeps a mutex-guarded table of
 * loopback ports that must fail. UnroutablePort objects add and remove entries of that table. The
 * exported connect first asks refusal about the address and passes the call on only when the
 * answer is 0.
 */
#include "tests/providers/unroutable_connect.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace nimbrel::test_support {
namespace {

struct Route {
  int error = 0;
  int failed = 0;
};

struct Routes {
  std::mutex mu;
  std::map<std::uint16_t, Route> unroutable;
};

Routes& routes() {
  // Built on first use, so a connection made while other static objects are still being
  // constructed finds a ready table.
  static Routes instance;
  return instance;
}

// The error for a connection to `address`, counted; 0 lets it through.
int refusal(const sockaddr* address, socklen_t length) {
  if (!address || address->sa_family != AF_INET || length < sizeof(sockaddr_in)) return 0;
  const auto* inet = reinterpret_cast<const sockaddr_in*>(address);
  if (ntohl(inet->sin_addr.s_addr) != INADDR_LOOPBACK) return 0;
  auto& r = routes();
  std::lock_guard<std::mutex> guard(r.mu);
  auto found = r.unroutable.find(ntohs(inet->sin_port));
  if (found == r.unroutable.end()) return 0;
  ++found->second.failed;
  return found->second.error;
}

}  // namespace

UnroutablePort::UnroutablePort(std::uint16_t port, int error) : port_(port) {
  auto& r = routes();
  std::lock_guard<std::mutex> guard(r.mu);
  // Assigning, not inserting, starts the count at zero again for a port that was used before.
  r.unroutable[port_] = Route{.error = error};
}

UnroutablePort::~UnroutablePort() {
  auto& r = routes();
  std::lock_guard<std::mutex> guard(r.mu);
  r.unroutable.erase(port_);
}

int UnroutablePort::failedConnections() const {
  auto& r = routes();
  std::lock_guard<std::mutex> guard(r.mu);
  return r.unroutable.at(port_).failed;
}

}  // namespace nimbrel::test_support

// As glibc declares it: without noexcept, being a cancellation point.
extern "C" int connect(int socket, const sockaddr* address, socklen_t length) {
  if (int error = nimbrel::test_support::refusal(address, length)) {
    errno = error;
    return -1;
  }
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  // RTLD_NEXT searches the libraries after this one; calling connect by name would recurse into
  // this function.
  static auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  return next(socket, address, length);
}

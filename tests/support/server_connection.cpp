#include "tests/support/server_connection.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#ifdef __linux__
#include <linux/sockios.h>  // SIOCOUTQ
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <climits>
#include <vector>

#include "tests/support/sockets.h"

namespace nimbrel::test_support {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How often a park re-checks its release predicate, which has no descriptor.
constexpr auto kReleaseSlice = std::chrono::milliseconds(5);

error_code lastError() {
  return {errno, boost::system::system_category()};
}

int toMs(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// Bytes sent on `fd` that the peer has not acknowledged yet; false when the
// system will not tell.
bool unacknowledged(int fd, int& bytes) {
#ifdef __linux__
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0;
#else
  // macOS: what the send buffer holds, which TCP keeps until acknowledged.
  socklen_t length = sizeof bytes;
  return ::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &bytes, &length) == 0;
#endif
}

// The peer of `fd` has hung up, as best poll() and a peek can tell (poll
// reports no end of stream by itself everywhere).
bool peerHungUp(int fd) {
  pollfd polled{fd, POLLIN, 0};
  if (::poll(&polled, 1, 0) <= 0) return false;
  if (polled.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

ServerConnection::ServerConnection(int fd, int stopFd, SSL_CTX* tls) : fd_(fd), stopFd_(stopFd) {
  if (tls == nullptr) return;
  ssl_ = SSL_new(tls);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    tlsFailed_ = true;
    ERR_clear_error();
    return;
  }
  // An empty input BIO means "wait for the socket", not end of stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl_, in, out);
  fromPeer_ = in;
  toPeer_ = out;
  SSL_set_accept_state(ssl_);
}

ServerConnection::~ServerConnection() {
  if (ssl_ != nullptr && handshakeDone_ && fd_.valid()) {
    // One try at close_notify; a peer that does not read must not hold us.
    if (SSL_shutdown(ssl_) >= 0) {
      char* data = nullptr;
      long pending = BIO_get_mem_data(toPeer_, &data);
      if (pending > 0) {
        [[maybe_unused]] auto sent =
            ::send(fd_.get(), data, static_cast<std::size_t>(pending), kSendFlags | MSG_DONTWAIT);
      }
    }
    ERR_clear_error();
  }
  if (ssl_ != nullptr) SSL_free(ssl_);
}

ServerConnection::Ready ServerConnection::waitFor(short events, int timeoutMs) {
  pollfd fds[2] = {{fd_.get(), events, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::failed;
    if (fds[1].revents != 0) return Ready::stopped;
    // Errors and hang-ups on the socket surface through the call that follows.
    return Ready::ok;
  }
}

std::size_t ServerConnection::rawRead(void* data, std::size_t size, error_code& ec) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), data, size, 0);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = lastError();
      return 0;
    }
    switch (waitFor(POLLIN)) {
      case Ready::ok:
        break;
      case Ready::stopped:
        ec = boost::asio::error::operation_aborted;
        return 0;
      case Ready::failed:
        ec = lastError();
        return 0;
    }
  }
}

bool ServerConnection::rawWrite(std::span<const boost::asio::const_buffer> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (const auto& part : parts) {
    if (part.size() > 0) iov.push_back({const_cast<void*>(part.data()), part.size()});
  }
  std::size_t next = 0;
  while (next < iov.size()) {
    msghdr message{};
    message.msg_iov = &iov[next];
    message.msg_iovlen = std::min<std::size_t>(iov.size() - next, IOV_MAX);
    ssize_t n = ::sendmsg(fd_.get(), &message, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (waitFor(POLLOUT) != Ready::ok) return false;
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    while (sent > 0) {
      auto& front = iov[next];
      if (sent >= front.iov_len) {
        sent -= front.iov_len;
        ++next;
      } else {
        front.iov_base = static_cast<char*>(front.iov_base) + sent;
        front.iov_len -= sent;
        sent = 0;
      }
    }
  }
  return true;
}

bool ServerConnection::flushTls() {
  char* data = nullptr;
  long pending = BIO_get_mem_data(toPeer_, &data);
  if (pending <= 0) return true;
  boost::asio::const_buffer bytes(data, static_cast<std::size_t>(pending));
  bool ok = rawWrite({&bytes, 1});
  (void)BIO_reset(toPeer_);
  return ok;
}

bool ServerConnection::fillTls(error_code& ec) {
  char buffer[17 * 1024];  // one TLS record and its framing
  auto n = rawRead(buffer, sizeof buffer, ec);
  if (n == 0) return false;
  if (BIO_write(fromPeer_, buffer, static_cast<int>(n)) != static_cast<int>(n)) {
    ec = boost::asio::error::no_memory;
    return false;
  }
  return true;
}

bool ServerConnection::handshake() {
  if (tlsFailed_ || !fd_.valid()) return false;
  if (ssl_ == nullptr) return true;
  for (;;) {
    int result = SSL_do_handshake(ssl_);
    int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    bool flushed = flushTls();  // also carries an alert to a peer we refuse
    if (result == 1 && flushed) {
      handshakeDone_ = true;
      return true;
    }
    error_code ec;
    if (flushed && error == SSL_ERROR_WANT_READ && fillTls(ec)) continue;
    ERR_clear_error();
    return false;
  }
}

std::size_t ServerConnection::readInto(void* data, std::size_t size, error_code& ec) {
  if (!fd_.valid()) {
    ec = boost::asio::error::not_connected;
    return 0;
  }
  if (ssl_ == nullptr) return rawRead(data, size, ec);
  for (;;) {
    int n = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    // Reading can produce records to send (session tickets, key updates).
    if (!flushTls()) {
      ERR_clear_error();
      ec = boost::asio::error::broken_pipe;
      return 0;
    }
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (error == SSL_ERROR_WANT_READ) {
      if (!fillTls(ec)) return 0;
      continue;
    }
    ERR_clear_error();
    ec = error == SSL_ERROR_ZERO_RETURN ? error_code(boost::asio::error::eof)
                                        : error_code(boost::asio::error::connection_aborted);
    return 0;
  }
}

bool ServerConnection::writeAll(std::span<const boost::asio::const_buffer> parts) {
  if (!fd_.valid()) return false;
  if (ssl_ == nullptr) return rawWrite(parts);
  for (const auto& part : parts) {
    // Memory BIOs take whole records, so SSL_write never asks to be retried.
    const char* data = static_cast<const char*>(part.data());
    std::size_t left = part.size();
    while (left > 0) {
      int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  return flushTls();
}

bool ServerConnection::drain() {
  for (;;) {
    int queued = 0;
    if (!fd_.valid() || !unacknowledged(fd_.get(), queued)) return false;
    if (queued == 0) return true;
    if (park(Clock::now() + std::chrono::milliseconds(1), nullptr) != Wake::elapsed) return false;
  }
}

void ServerConnection::reset() {
  if (!fd_.valid()) return;
  linger abort{1, 0};
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  fd_.reset();
}

bool ServerConnection::peerGone() const {
  return !fd_.valid() || peerHungUp(fd_.get());
}

ServerConnection::Wake ServerConnection::park(std::optional<Clock::time_point> until,
                                              const std::function<bool()>& released) {
  if (!fd_.valid()) return Wake::peerGone;
#ifdef POLLRDHUP
  // POLLRDHUP alone: a peer that sends more while we are parked must not spin us.
  pollfd fds[2] = {{fd_.get(), POLLRDHUP, 0}, {stopFd_, POLLIN, 0}};
  constexpr bool peerSentMore = false;
#else
  // Without POLLRDHUP a hang-up shows as readable, as more bytes do, and a
  // peek tells them apart. Once the peer has sent more, its socket leaves the
  // poll set (a negative descriptor is skipped) so that those bytes do not
  // spin us, and a hang-up behind them is looked for at every slice.
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
  bool peerSentMore = false;
#endif
  for (;;) {
    if (released && released()) return Wake::released;
    int timeoutMs = released || peerSentMore ? toMs(kReleaseSlice) : -1;
    if (until) {
      auto now = Clock::now();
      if (now >= *until) return Wake::elapsed;
      int left = toMs(*until - now);
      timeoutMs = timeoutMs < 0 ? left : std::min(timeoutMs, left);
    }
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wake::peerGone;
    if (fds[1].revents != 0) return Wake::stopped;
#ifdef POLLRDHUP
    if (fds[0].revents != 0) return Wake::peerGone;
#else
    if (fds[0].revents != 0 || peerSentMore) {
      if (peerHungUp(fd_.get())) return Wake::peerGone;
      peerSentMore = true;
      fds[0].fd = -1;
    }
#endif
  }
}

}  // namespace nimbrel::test_support

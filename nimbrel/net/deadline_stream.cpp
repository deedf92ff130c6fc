#include "nimbrel/net/deadline_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "nimbrel/net/posix.h"

namespace nimbrel::net {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

boost::system::error_code systemError(int error) {
  return {error, boost::system::system_category()};
}

int pollTimeoutMs(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so a wake-up never comes before the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

DeadlineStream::DeadlineStream(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  // A descriptor the flags cannot be set on fails its first read or write.
  [[maybe_unused]] bool flagged = setNonBlockingCloseOnExec(fd_);
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

DeadlineStream::DeadlineStream(DeadlineStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      readDeadline_(other.readDeadline_),
      writeStallLimit_(other.writeStallLimit_) {}

DeadlineStream& DeadlineStream::operator=(DeadlineStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    readDeadline_ = other.readDeadline_;
    writeStallLimit_ = other.writeStallLimit_;
  }
  return *this;
}

DeadlineStream::~DeadlineStream() {
  close();
}

void DeadlineStream::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void DeadlineStream::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void DeadlineStream::shutdownWrite() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

boost::system::error_code DeadlineStream::await(short events,
                                                std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd item{fd_, events, 0};
    int timeout = pollTimeoutMs(deadline);
    int ready = ::poll(&item, 1, timeout);
    if (ready > 0) {
      if (item.revents & POLLNVAL) return systemError(EBADF);
      return {};  // readiness, hang-up or error: the next call reports which
    }
    if (ready == 0) {
      if (deadline && Clock::now() >= *deadline) return boost::asio::error::timed_out;
      continue;
    }
    if (errno != EINTR) return systemError(errno);
  }
}

boost::system::error_code DeadlineStream::waitReadable(Clock::time_point deadline) {
  if (fd_ < 0) return systemError(EBADF);
  return await(POLLIN, deadline);
}

template <class SocketCall>
std::size_t DeadlineStream::transfer(IoVectors& vectors, short events,
                                     std::optional<Clock::time_point> deadline,
                                     boost::system::error_code& ec, SocketCall call) {
  ec.clear();
  if (fd_ < 0) {
    ec = systemError(EBADF);
    return 0;
  }
  if (vectors.count == 0) return 0;
  for (;;) {
    msghdr message{};
    message.msg_iov = vectors.items;
    message.msg_iovlen = vectors.count;
    auto n = call(message);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = systemError(errno);
      return 0;
    }
    if (auto error = await(events, deadline)) {
      ec = error;
      return 0;
    }
  }
}

std::size_t DeadlineStream::receive(IoVectors& vectors, boost::system::error_code& ec) {
  auto n = transfer(vectors, POLLIN, readDeadline_, ec,
                    [this](msghdr& message) { return ::recvmsg(fd_, &message, 0); });
  if (n == 0 && !ec && vectors.count > 0) ec = boost::asio::error::eof;
  return n;
}

std::size_t DeadlineStream::send(IoVectors& vectors, boost::system::error_code& ec) {
  // Without a stall limit a slow reader is backpressure. A peer that goes
  // away or a shutdown() from another thread ends the wait too. Each call is
  // one attempt at progress, so the limit runs from its start.
  std::optional<Clock::time_point> deadline;
  if (writeStallLimit_) deadline = Clock::now() + *writeStallLimit_;
  return transfer(vectors, POLLOUT, deadline, ec,
                  [this](msghdr& message) { return ::sendmsg(fd_, &message, kSendFlags); });
}

}  // namespace nimbrel::net

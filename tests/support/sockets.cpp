/*
 * Makes TCP sockets, accepted connections and pipes that close on exec. Where the marks cannot be
 * set at creation they are added afterwards, and keptIf closes a descriptor that failed to take
 * them, so the caller gets either a usable descriptor or an invalid one with the cause in errno.
 */
#include "tests/support/sockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "nimbrel/net/posix.h"

namespace nimbrel::test_support {

namespace {

// Closes `fd` when `ready` is false, keeping the errno of what failed.
UniqueFd keptIf(UniqueFd fd, bool ready) {
  if (!ready) {
    int error = errno;
    fd.reset();
    errno = error;
  }
  return fd;
}

#ifndef __linux__
bool closeOnExec(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Where send() has no flag against SIGPIPE, the socket has an option.
bool noSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#else
  return true;
#endif
}
#endif

}  // namespace

UniqueFd tcpSocket() {
#ifdef __linux__
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bool ready = fd.valid();
#else
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // The && stops at an invalid descriptor, so errno still tells why socket() failed instead of
  // what fcntl made of -1.
  bool ready = fd.valid() && closeOnExec(fd.get()) && noSigpipe(fd.get());
#endif
  return keptIf(std::move(fd), ready);
}

UniqueFd acceptConnection(int listener) {
#ifdef __linux__
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  bool ready = fd.valid();
#else
  UniqueFd fd(::accept(listener, nullptr, nullptr));
  bool ready = fd.valid() && net::setNonBlockingCloseOnExec(fd.get()) && noSigpipe(fd.get());
#endif
  return keptIf(std::move(fd), ready);
}

std::pair<UniqueFd, UniqueFd> closeOnExecPipe() {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
#else
  if (::pipe(fds) != 0) return {};
  UniqueFd read(fds[0]), write(fds[1]);
  // One result covers both ends: if either cannot be marked, both are closed and no half pipe is
  // returned.
  bool ready = closeOnExec(read.get()) && closeOnExec(write.get());
  return {keptIf(std::move(read), ready), keptIf(std::move(write), ready)};
#endif
}

}  // namespace nimbrel::test_support

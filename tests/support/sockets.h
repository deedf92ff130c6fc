// Sockets and pipes for the suites, made alike on every system they run on:
// closed on exec, and sockets that never raise SIGPIPE. Linux marks them so
// as it makes them (SOCK_CLOEXEC, accept4, pipe2) and takes MSG_NOSIGNAL on
// every send; macOS has no such flags at creation, so there the marks go on
// the descriptor afterwards (FD_CLOEXEC, SO_NOSIGPIPE).
#pragma once

#include <sys/socket.h>

#include <utility>

#include "tests/support/unique_fd.h"

namespace nimbrel::test_support {

// Flags for send() and sendmsg() on the sockets made here.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// An IPv4 TCP socket, blocking. Invalid, with errno set, when it cannot be made.
[[nodiscard]] UniqueFd tcpSocket();

// The next connection waiting on `listener`, non-blocking. Invalid, with errno
// set, when none waits or accepting failed.
[[nodiscard]] UniqueFd acceptConnection(int listener);

// A pipe, read end first, both ends blocking. Invalid, with errno set, when it
// cannot be made.
[[nodiscard]] std::pair<UniqueFd, UniqueFd> closeOnExecPipe();

}  // namespace nimbrel::test_support

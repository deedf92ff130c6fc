// Sockets and pipes for the suites, made alike on every system they run on:
// closed on exec, and sockets that never raise SIGPIPE. Linux sets both at
// creation and on each send; macOS has no flags for that at creation, so
// there they are set on the descriptor afterwards.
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

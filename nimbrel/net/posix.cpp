/*
 * Builds network failures from errno values and sets descriptor flags through fcntl.
 */
#include "nimbrel/net/posix.h"

#include <fcntl.h>

#include <cstring>
#include <string>

namespace nimbrel::net {

Failure systemFailure(const char* call, int error) {
  return {FailureKind::network, std::string(call) + ": " + std::strerror(error)};
}

bool setNonBlockingCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK is added to the flags just read, because F_SETFL replaces them.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace nimbrel::net

#include "nimbrel/net/wake_pipe.h"

#include <unistd.h>

#include <utility>

#include "nimbrel/net/posix.h"

namespace nimbrel::net {

WakePipe::WakePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  readFd_ = fds[0];
  writeFd_ = fds[1];
  if (!setNonBlockingCloseOnExec(readFd_) || !setNonBlockingCloseOnExec(writeFd_)) closeAll();
}

WakePipe::~WakePipe() {
  closeAll();
}

void WakePipe::notify() {
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  char byte = 1;
  [[maybe_unused]] auto written = ::write(writeFd_, &byte, 1);
}

void WakePipe::drain() {
  char sink[64];
  while (::read(readFd_, sink, sizeof sink) > 0) {
  }
}

void WakePipe::closeAll() {
  if (readFd_ >= 0) ::close(std::exchange(readFd_, -1));
  if (writeFd_ >= 0) ::close(std::exchange(writeFd_, -1));
}

}  // namespace nimbrel::net

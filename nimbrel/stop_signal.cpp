#include "nimbrel/stop_signal.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nimbrel/net/posix.h"

namespace nimbrel {

namespace {

// The signal handler can do nothing but write to a pipe, so it reaches the
// pipe through this one global.
std::atomic<int> signalWakeFd{-1};

void onSignal(int) {
  int savedErrno = errno;
  char byte = 's';
  if (int fd = signalWakeFd.load(); fd >= 0) [[maybe_unused]]
    auto ignored = write(fd, &byte, 1);
  errno = savedErrno;
}

}  // namespace

StopSignal::StopSignal() {
  int fds[2];
  if (pipe(fds) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    // Setting flags fails only for a bad descriptor, which pipe() does not return.
    [[maybe_unused]] bool flagged =
        net::setNonBlockingCloseOnExec(wakeRead_) && net::setNonBlockingCloseOnExec(wakeWrite_);
  }
  signalWakeFd.store(wakeWrite_);
  struct sigaction action{};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInt_);
  sigaction(SIGTERM, &action, &previousTerm_);
}

StopSignal::~StopSignal() {
  if (stopped_.load()) {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
  } else {
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
  }
  signalWakeFd.store(-1);
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

void StopSignal::stop() {
  if (stopped_.exchange(true)) return;
  char byte = 'x';
  [[maybe_unused]] auto ignored = write(wakeWrite_, &byte, 1);
}

bool StopSignal::waitUntil(std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  while (!stopped_.load()) {
    auto left = duration_cast<milliseconds>(until - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wake{wakeRead_, POLLIN, 0};
    // Round up so the wait never ends just short of `until`.
    int ready = poll(&wake, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (ready > 0) drainWakeups();
  }
  return true;
}

void StopSignal::drainWakeups() {
  char bytes[64];
  ssize_t got;
  while ((got = read(wakeRead_, bytes, sizeof bytes)) > 0) {
    // A byte from the handler means a signal arrived; stop() already set the flag.
    if (std::find(bytes, bytes + got, 's') != bytes + got) stopped_.store(true);
  }
}

}  // namespace nimbrel

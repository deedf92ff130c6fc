#include "nimbrel/net/hangup_monitor.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "nimbrel/net/mutex.h"

namespace nimbrel::net {

namespace {

#ifdef POLLRDHUP
// The peer's end of stream, reported whatever request bytes are still queued.
constexpr short kHangupEvents = POLLRDHUP;
#else
// No such event: readable is peeked at to tell end of stream from data.
constexpr short kHangupEvents = POLLIN;
#endif

}  // namespace

Result<void> HangupMonitor::start() {
  if (!wake_.valid()) return std::unexpected(Failure{FailureKind::network, "no wake-up pipe"});
  MutexLock guard(mu_);
  if (thread_.joinable()) return {};
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(Failure{FailureKind::network, error.what()});
  }
  return {};
}

void HangupMonitor::stop() {
  std::thread thread;
  {
    MutexLock guard(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify();
  if (thread.joinable()) thread.join();
}

std::uint64_t HangupMonitor::add(int fd, Context ctx) {
  std::uint64_t id;
  {
    MutexLock guard(mu_);
    id = nextId_++;
    entries_.emplace(id, Entry{fd, std::move(ctx)});
  }
  wake_.notify();
  return id;
}

void HangupMonitor::remove(std::uint64_t id) {
  {
    MutexLock guard(mu_);
    entries_.erase(id);
  }
  // Not needed for correctness (events of removed entries are ignored), but
  // it keeps a socket the connection closes soon out of the poll set.
  wake_.notify();
}

void HangupMonitor::run() {
  std::vector<pollfd> polled;
  std::vector<std::uint64_t> ids;
  std::vector<Context> gone;
  for (;;) {
    polled.assign(1, pollfd{wake_.readFd(), POLLIN, 0});
    ids.clear();
    {
      MutexLock guard(mu_);
      if (stopping_) return;
      for (auto& [id, entry] : entries_) {
        if (entry.quiet) continue;
        polled.push_back(pollfd{entry.fd, kHangupEvents, 0});
        ids.push_back(id);
      }
    }
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno != EINTR) ::poll(nullptr, 0, 10);  // out of memory: try again shortly
      continue;
    }
    if (polled[0].revents != 0) wake_.drain();
    {
      // An id still registered means its descriptor has stayed open since
      // it was put in the poll set, so its events are about that socket.
      MutexLock guard(mu_);
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        auto it = entries_.find(ids[i - 1]);
        if (it == entries_.end() || it->second.quiet) continue;
        if (hungUp(it->second, polled[i].revents)) {
          it->second.quiet = true;
          gone.push_back(it->second.ctx);
        }
      }
    }
    // Cancel callbacks run outside the lock: they may be anything quick.
    for (auto& ctx : gone) ctx.cancel();
    gone.clear();
  }
}

bool HangupMonitor::hungUp(Entry& entry, short revents) {
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
#ifdef POLLRDHUP
  (void)entry;
  return (revents & POLLRDHUP) != 0;
#else
  if (!(revents & POLLIN)) return false;
  char byte;
  auto n = ::recv(entry.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) {
    // A pipelined request is queued; a hang-up behind it shows only when
    // the connection reads on.
    entry.quiet = true;
    return false;
  }
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
#endif
}

}  // namespace nimbrel::net

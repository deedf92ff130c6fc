// The relay of far_relay.h: one thread, epoll and a timer, each connection's
// two directions held as queues of chunks released at their due times.
#include "bench/far_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/unique_fd.h"

namespace nimbrel::bench {
namespace {

using test_support::UniqueFd;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The most one read takes from a socket.
inline constexpr std::size_t kReadBytes = 64 * 1024;

// What the settings mean for one connection's buffers.
struct Settings : RelaySettings {
  [[nodiscard]] Duration oneWay() const { return rtt / 2; }
  // A capped connection is read in pieces of about 10 ms at its rate, so
  // the cap is smooth at the scale of a round trip.
  [[nodiscard]] std::size_t downPiece() const {
    if (rate <= 0) return kReadBytes;
    return std::clamp<std::size_t>(static_cast<std::size_t>(rate / 100), 1024, kReadBytes);
  }
  [[nodiscard]] std::size_t downBound() const {
    if (rate <= 0) return inFlight;
    auto propagating =
        static_cast<std::size_t>(rate * std::chrono::duration<double>(oneWay()).count());
    return std::min(inFlight, propagating + 4 * downPiece());
  }
};

// A connection carries a body while bytes of it are on their way to the
// client, once it has carried this many: what a TLS handshake or a listing
// answer sends falls short.
inline constexpr std::uint64_t kBodyBytes = 64 * 1024;

struct Counters {
  std::uint16_t port = 0;
  std::uint64_t pulled = 0, delivered = 0, accepted = 0;
  int open = 0, peak = 0;
  int streams = 0, streamPeak = 0;  // connections carrying a body
};

// Bytes on their way in one direction of a connection, each chunk released
// at its due time, and the end of the stream once the source has ended.
struct Direction {
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
    std::size_t written = 0;
  };
  std::deque<Chunk> chunks;
  std::size_t queued = 0;
  std::optional<Clock::time_point> endDue;  // the source ended; pass it on then
  bool resetByPeer = false;                 // it ended with a reset, not a FIN
  bool ended = false;                       // passed on to the destination
  bool blocked = false;                     // the destination's buffer is full

  void push(Clock::time_point due, std::string bytes) {
    queued += bytes.size();
    chunks.push_back({due, std::move(bytes)});
  }
  [[nodiscard]] std::optional<Clock::time_point> nextDue() const {
    if (!chunks.empty()) return chunks.front().due;
    if (endDue && !ended) return endDue;
    return std::nullopt;
  }
  void clear() {
    chunks.clear();
    queued = 0;
  }
};

struct Connection;

// What an epoll event names: one side of a connection.
struct Side {
  Connection* connection = nullptr;
  bool client = false;
};

struct Connection {
  Connection() : clientSide{this, true}, serverSide{this, false} {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Counters* counters = nullptr;
  Side clientSide, serverSide;
  UniqueFd client, server;
  bool connecting = true;
  Clock::time_point established;  // when the client's first bytes may leave
  Clock::time_point rateClock;    // when the cap lets the next downstream byte go
  Direction up, down;
  std::uint64_t delivered = 0;
  bool stalled = false;
  bool carrying = false;  // counted in Counters::streams
  // Closed short: the client is sent a FIN and its connection is held until
  // it hangs up, so that a reset does not overtake the FIN.
  std::optional<Clock::time_point> closingUntil;
  bool done = false;
  // The client has gone; the server learns it half an RTT later.
  std::optional<Clock::time_point> serverCloseDue;
  std::uint32_t clientEvents = 0, serverEvents = 0;  // as registered with epoll
};

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes with a RST instead of a FIN.
void resetAndClose(UniqueFd& fd) {
  linger abortive{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  fd.reset();
}

UniqueFd listenOnLoopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) fail("socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(fd.get(), 512) != 0) fail("listen");
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) fail("getsockname");
  return ntohs(address.sin_port);
}

}  // namespace

class Relay::Loop {
 public:
  explicit Loop(const RelaySettings& settings) : settings_{settings} {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    timer_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!epoll_.valid() || !timer_.valid()) fail("epoll or timerfd");
    stop_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stop_.valid()) fail("eventfd");
    control_ = listenOnLoopback();
    watch(control_.get(), EPOLLIN, &control_);
    watch(timer_.get(), EPOLLIN, &timer_);
    watch(stop_.get(), EPOLLIN, &stop_);
    for (int i = 0; i < settings_.listeners; ++i) {
      auto& listener = listeners_.emplace_back();
      listener.fd = listenOnLoopback();
      listener.counters.port = portOf(listener.fd.get());
      watch(listener.fd.get(), EPOLLIN, &listener);
    }
  }

  [[nodiscard]] std::uint16_t controlPort() const { return portOf(control_.get()); }
  [[nodiscard]] std::vector<std::uint16_t> ports() const {
    std::vector<std::uint16_t> ports;
    for (const auto& listener : listeners_) ports.push_back(listener.counters.port);
    return ports;
  }

  void stop() {
    std::uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
  }

  // Until stop().
  void run() {
    for (;;) {
      epoll_event events[64];
      int count = ::epoll_wait(epoll_.get(), events, 64, -1);
      if (count < 0 && errno != EINTR) fail("epoll_wait");
      for (int i = 0; i < count; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &stop_) return;
        if (tag == &control_) {
          answerControl();
        } else if (tag == &timer_) {
          drainTimer();
        } else if (auto* listener = listenerOf(tag)) {
          acceptAll(*listener);
        } else if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          // Reported whatever the interest: dealt with now, or epoll spins.
          hungUp(*static_cast<Side*>(tag), Clock::now());
        }
      }
      // Few connections at a time: each turn looks at all of them.
      for (auto& connection : connections_) pump(connection);
      std::erase_if(connections_, [](const Connection& c) { return c.done; });
      for (auto& connection : connections_) updateInterest(connection);
      armTimer();
    }
  }

 private:
  struct Listener {
    UniqueFd fd;
    Counters counters;
  };

  Listener* listenerOf(void* tag) {
    for (auto& listener : listeners_) {
      if (tag == &listener) return &listener;
    }
    return nullptr;
  }

  void watch(int fd, std::uint32_t events, void* tag) {
    epoll_event event{.events = events, .data = {.ptr = tag}};
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) fail("epoll_ctl");
  }

  void modify(int fd, std::uint32_t events, void* tag) {
    epoll_event event{.events = events, .data = {.ptr = tag}};
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
  }

  void answerControl() {
    UniqueFd fd(::accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) return;
    std::string lines;
    for (auto& listener : listeners_) {
      auto& c = listener.counters;
      lines += std::to_string(c.port) + " " + std::to_string(c.pulled) + " " +
               std::to_string(c.delivered) + " " + std::to_string(c.accepted) + " " +
               std::to_string(c.open) + " " + std::to_string(c.peak) + " " +
               std::to_string(c.streamPeak) + "\n";
      c.peak = c.open;
      c.streamPeak = c.streams;
    }
    // A few short lines fit a fresh socket's buffer whole.
    (void)::send(fd.get(), lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void drainTimer() {
    std::uint64_t expirations = 0;
    (void)::read(timer_.get(), &expirations, sizeof expirations);
  }

  void acceptAll(Listener& listener) {
    for (;;) {
      UniqueFd client(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client.valid()) return;
      UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!server.valid()) continue;
      setNoDelay(client.get());
      setNoDelay(server.get());
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(settings_.target);
      target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
          errno != EINPROGRESS) {
        resetAndClose(client);
        continue;
      }
      auto& c = connections_.emplace_back();
      c.counters = &listener.counters;
      c.client = std::move(client);
      c.server = std::move(server);
      auto now = Clock::now();
      c.established = now + settings_.rtt;
      c.rateClock = now;
      auto& counters = listener.counters;
      ++counters.accepted;
      counters.peak = std::max(counters.peak, ++counters.open);
      watch(c.client.get(), 0, &c.clientSide);
      watch(c.server.get(), 0, &c.serverSide);
    }
  }

  void pump(Connection& c) {
    auto now = Clock::now();
    if (c.done) return;
    if (c.closingUntil) return drainClosingClient(c, now, *c.closingUntil);
    if (c.serverCloseDue) {
      if (now >= *c.serverCloseDue) finish(c);
      return;
    }
    if (c.connecting && !checkConnect(c)) return;
    readClient(c, now);
    if (c.done || c.serverCloseDue) return;
    if (!c.connecting) {
      if (c.server.valid()) readServer(c, now);
      sendUp(c, now);
    }
    sendDown(c, now);
    if (!c.done && c.up.ended && c.down.ended) finish(c);
    updateCarrying(c);
  }

  // False when the connection to the server failed, and the client was reset.
  bool checkConnect(Connection& c) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(c.server.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      resetAndClose(c.client);
      finish(c);
      return false;
    }
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    c.connecting =
        ::getpeername(c.server.get(), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0;
    return true;
  }

  void readClient(Connection& c, Clock::time_point now) {
    if (!c.client.valid()) return;
    while (!c.up.endDue && c.up.queued < settings_.inFlight) {
      auto got = ::recv(c.client.get(), scratch_.data(), scratch_.size(), 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (got < 0) return clientGone(c, now);
      auto leaves = std::max(now, c.established) + settings_.oneWay();
      if (got == 0) {
        c.up.endDue = leaves;
        return;
      }
      c.up.push(leaves, std::string(scratch_.data(), static_cast<std::size_t>(got)));
    }
  }

  // Reads what the server sent, within the bound, unless `all`: a server
  // that hung up has its last bytes taken at once.
  void readServer(Connection& c, Clock::time_point now, bool all = false) {
    auto piece = settings_.downPiece();
    while (!c.down.endDue && (all || c.down.queued < settings_.downBound())) {
      auto got = ::recv(c.server.get(), scratch_.data(), piece, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      auto leaves = std::max(now, c.rateClock);
      if (got <= 0) {
        c.down.resetByPeer = got < 0;
        c.down.endDue = leaves + settings_.oneWay();
        return;
      }
      std::string bytes(scratch_.data(), static_cast<std::size_t>(got));
      c.counters->pulled += bytes.size();
      if (settings_.rate > 0) {
        c.rateClock = leaves + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
                                   static_cast<double>(got) / settings_.rate));
      }
      c.down.push(leaves + settings_.oneWay(), std::move(bytes));
    }
  }

  // Writes what is due of `direction` to `fd`, at most `limit` bytes; the
  // count written, or nothing when the destination failed.
  static std::optional<std::uint64_t> flush(Direction& direction, int fd, Clock::time_point now,
                                            std::uint64_t limit) {
    std::uint64_t total = 0;
    direction.blocked = false;
    while (!direction.chunks.empty() && direction.chunks.front().due <= now && total < limit) {
      auto& chunk = direction.chunks.front();
      auto size = std::min<std::uint64_t>(chunk.bytes.size() - chunk.written, limit - total);
      auto sent = ::send(fd, chunk.bytes.data() + chunk.written, size, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          direction.blocked = true;
          break;
        }
        return std::nullopt;
      }
      chunk.written += static_cast<std::size_t>(sent);
      direction.queued -= static_cast<std::size_t>(sent);
      total += static_cast<std::uint64_t>(sent);
      if (chunk.written == chunk.bytes.size()) direction.chunks.pop_front();
    }
    return total;
  }

  void sendUp(Connection& c, Clock::time_point now) {
    if (!c.server.valid()) {
      c.up.clear();
      c.up.ended = true;
      return;
    }
    if (!flush(c.up, c.server.get(), now, UINT64_MAX)) return serverGone(c, now);
    if (c.up.chunks.empty() && c.up.endDue && !c.up.ended && now >= *c.up.endDue) {
      ::shutdown(c.server.get(), SHUT_WR);
      c.up.ended = true;
    }
  }

  void sendDown(Connection& c, Clock::time_point now) {
    if (c.stalled || !c.client.valid()) return;
    auto cutAt = nextCut();
    auto written = flush(c.down, c.client.get(), now, cutAt ? *cutAt - c.delivered : UINT64_MAX);
    if (!written) return clientGone(c, now);
    c.delivered += *written;
    c.counters->delivered += *written;
    if (cutAt && c.delivered >= *cutAt) return cut(c, now);
    if (c.down.chunks.empty() && c.down.endDue && !c.down.ended && now >= *c.down.endDue) {
      if (c.down.resetByPeer) {
        resetAndClose(c.client);
        return finish(c);
      }
      ::shutdown(c.client.get(), SHUT_WR);
      c.down.ended = true;
    }
  }

  // The downstream byte count at which every connection resets, closes or stalls.
  [[nodiscard]] std::optional<std::uint64_t> nextCut() const {
    std::optional<std::uint64_t> at;
    for (const auto& bound : {settings_.resetAfter, settings_.closeAfter, settings_.stallAfter}) {
      if (bound && (!at || *bound < *at)) at = bound;
    }
    return at;
  }

  void cut(Connection& c, Clock::time_point now) {
    auto at = c.delivered;
    if (settings_.resetAfter == at) {
      resetAndClose(c.client);
      return finish(c);
    }
    if (settings_.closeAfter == at) {
      ::shutdown(c.client.get(), SHUT_WR);
      c.server.reset();
      c.down.clear();
      c.up.clear();
      c.closingUntil = now + std::chrono::seconds(10);
      return drainClosingClient(c, now, *c.closingUntil);
    }
    c.stalled = true;
  }

  void drainClosingClient(Connection& c, Clock::time_point now, Clock::time_point until) {
    char sink[4096];
    for (;;) {
      auto got = c.client.valid() ? ::recv(c.client.get(), sink, sizeof sink, 0) : 0;
      if (got > 0) continue;
      if (got < 0 && (errno == EAGAIN || errno == EINTR) && now < until) return;
      return finish(c);
    }
  }

  // The client reset, closed for good or failed: the server learns it half
  // an RTT later, and what it sends meanwhile is left unread.
  void clientGone(Connection& c, Clock::time_point now) {
    c.client.reset();
    c.down.clear();
    updateCarrying(c);
    c.serverCloseDue = now + settings_.oneWay();
  }

  void serverGone(Connection& c, Clock::time_point now) {
    c.server.reset();
    c.up.clear();
    c.up.ended = true;
    if (!c.down.endDue) {
      c.down.resetByPeer = true;
      c.down.endDue = now + settings_.oneWay();
    }
  }

  void hungUp(Side& side, Clock::time_point now) {
    auto& c = *side.connection;
    if (c.done) return;
    if (side.client) {
      if (c.closingUntil) return finish(c);
      return clientGone(c, now);
    }
    if (!c.server.valid()) return;
    readServer(c, now, true);
    if (!c.down.endDue) {
      c.down.resetByPeer = true;
      c.down.endDue = std::max(now, c.rateClock) + settings_.oneWay();
    }
    c.server.reset();
  }

  void finish(Connection& c) {
    if (c.done) return;
    c.done = true;
    c.client.reset();
    c.server.reset();
    --c.counters->open;
    c.down.clear();
    updateCarrying(c);
  }

  void updateCarrying(Connection& c) {
    bool carrying = c.delivered >= kBodyBytes && c.down.queued > 0;
    if (carrying == c.carrying) return;
    c.carrying = carrying;
    auto& counters = *c.counters;
    if (carrying) {
      counters.streamPeak = std::max(counters.streamPeak, ++counters.streams);
    } else {
      --counters.streams;
    }
  }

  void updateInterest(Connection& c) {
    std::uint32_t client = 0, server = 0;
    bool serverWaits = c.serverCloseDue.has_value();
    if (c.closingUntil) {
      client = EPOLLIN;
    } else if (!serverWaits) {
      if (!c.up.endDue && c.up.queued < settings_.inFlight) client |= EPOLLIN;
      if (c.down.blocked && !c.stalled) client |= EPOLLOUT;
      if (c.connecting) server |= EPOLLOUT;
      if (!c.connecting && !c.down.endDue && c.down.queued < settings_.downBound()) {
        server |= EPOLLIN;
      }
      if (c.up.blocked) server |= EPOLLOUT;
    }
    if (c.client.valid() && client != c.clientEvents) {
      modify(c.client.get(), client, &c.clientSide);
      c.clientEvents = client;
    }
    if (c.server.valid() && server != c.serverEvents) {
      modify(c.server.get(), server, &c.serverSide);
      c.serverEvents = server;
    }
  }

  // To the earliest moment a queued chunk, a stream's end or a close is due.
  void armTimer() {
    std::optional<Clock::time_point> next;
    auto consider = [&](std::optional<Clock::time_point> due) {
      if (due && (!next || *due < *next)) next = due;
    };
    for (const auto& c : connections_) {
      consider(c.serverCloseDue);
      consider(c.closingUntil);
      if (!c.connecting && !c.up.blocked) consider(c.up.nextDue());
      if (!c.stalled && !c.down.blocked) consider(c.down.nextDue());
    }
    itimerspec wakeAt{};
    if (next) {
      auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch());
      // Zero would disarm it: a time already past is the epoch's first nanosecond.
      since = std::max(since, std::chrono::nanoseconds(1));
      wakeAt.it_value.tv_sec = static_cast<time_t>(since.count() / 1'000'000'000);
      wakeAt.it_value.tv_nsec = static_cast<long>(since.count() % 1'000'000'000);
    }
    ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &wakeAt, nullptr);
  }

  const Settings settings_;
  std::vector<char> scratch_ = std::vector<char>(kReadBytes);  // where each read lands first
  UniqueFd epoll_, timer_, stop_, control_;
  std::list<Listener> listeners_;      // stable addresses: epoll tags point at them
  std::list<Connection> connections_;  // likewise
};

Relay::Relay(const RelaySettings& settings) : loop_(std::make_unique<Loop>(settings)) {}
Relay::~Relay() = default;
std::uint16_t Relay::controlPort() const {
  return loop_->controlPort();
}
std::vector<std::uint16_t> Relay::ports() const {
  return loop_->ports();
}
void Relay::run() {
  loop_->run();
}
void Relay::stop() {
  loop_->stop();
}

}  // namespace nimbrel::bench

#include "nimbrel/net/server_state.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "nimbrel/net/mutex.h"
#include "nimbrel/net/server_exchange.h"

namespace nimbrel::net::detail {

struct Linger {
  std::chrono::milliseconds betweenReads;
  std::chrono::milliseconds total;
  std::size_t bytes;
};

namespace {

// Before closing, the server reads (and drops) what the client may still be
// sending, so the close does not turn into a reset that destroys the answer
// the client has not read yet. After a request read whole that is at most a
// pipelined request or two; a client still sending a request answered early
// (a body over its limit, a refused head) may send for much longer, and
// often reads the answer only once it has sent everything.
constexpr Linger kAfterWholeRequest{std::chrono::milliseconds(500), std::chrono::milliseconds(500),
                                    64 * 1024};
constexpr Linger kAfterEarlyAnswer{std::chrono::seconds(5), std::chrono::seconds(30), 64 << 20};

std::unique_ptr<Connection> newConnection(int fd, bool overflow) {
  int on = 1;
  // Answers and streamed pieces go out as they are written.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::make_unique<Connection>(fd, Clock::now(), overflow);
}

void serviceUnavailable(ServerRequest&, ResponseWriter& response) {
  response.send(503, {});
}

}  // namespace

ServerState::ServerState(Handler h, HttpServerSettings s, Handler overflow)
    : handler(std::move(h)),
      settings(s),
      overflowHandler(overflow ? std::move(overflow) : Handler(serviceUnavailable)) {}

bool ServerState::setIdle(Connection& conn, bool idle) {
  {
    MutexLock guard(mu);
    // A new connection has waited since it was accepted, however late its
    // thread starts; one that turns idle again has just been answered.
    if (idle && !conn.idle) {
      conn.idleSince = Clock::now();
      conn.answered = true;
    }
    conn.idle = idle;
    // A socket shut for the stop or to make room may still hold a request
    // that arrived just before: it is not served.
    if (stopping.load() || conn.evicted) return false;
  }
  // A full server waits for a connection it may close.
  if (idle) changed.notify_all();
  return true;
}

void ServerState::runConnection(Connection& conn) noexcept {
  auto& stream = conn.stream;
  std::optional<Linger> lingering;
  // Bounds what a request can make the server hold: a head over the limit,
  // and a chunk-size line or trailer that never ends, fail when it is full.
  beast::flat_buffer buffer(settings.maxHeaderBytes);
  // A new connection owes its first request head within the header
  // timeout; a kept-alive one may wait the idle timeout for its next.
  auto firstByteBy = conn.acceptedAt + settings.headerTimeout;
  bool first = true;
  for (;;) {
    // Pipelined bytes already read start the next request at once.
    if (buffer.size() == 0) {
      if (!setIdle(conn, true)) break;
      if (stream.waitReadable(firstByteBy)) break;
    }
    if (!setIdle(conn, false)) break;
    // The first request's time runs from the connection's start, a later
    // one's from its first byte.
    ServerExchange exchange(*this, stream, buffer, first ? conn.acceptedAt : Clock::now(),
                            conn.overflow ? overflowHandler : handler,
                            {.lastOnConnection = conn.overflow});
    first = false;
    auto next = exchange.run();
    if (next == ServerExchange::Next::close) lingering = kAfterWholeRequest;
    if (next == ServerExchange::Next::closeUnread) lingering = kAfterEarlyAnswer;
    if (next != ServerExchange::Next::keepAlive) break;
    firstByteBy = Clock::now() + settings.idleTimeout;
  }
  if (lingering) linger(conn, *lingering);
  endConnection(conn);
}

void ServerState::linger(Connection& conn, const Linger& bounds) {
  // Idle while lingering, so a shutdown that begins now cuts it short, and a
  // new client may take its place; once the server is stopping there is no
  // linger at all.
  if (!setIdle(conn, true)) return;
  auto& stream = conn.stream;
  stream.shutdownWrite();
  auto end = Clock::now() + bounds.total;
  char sink[16 * 1024];
  std::size_t total = 0;
  beast::error_code ec;
  while (total < bounds.bytes && !ec) {
    stream.setReadDeadline(std::min(end, Clock::now() + bounds.betweenReads));
    total += stream.read_some(boost::asio::buffer(sink), ec);
  }
}

void ServerState::endConnection(Connection& conn) {
  {
    MutexLock guard(mu);
    conn.stream.close();
    conn.finished = true;
    --live;
    if (conn.evicted) --evicting;
    if (conn.overflow) --overflowing;
  }
  changed.notify_all();
  acceptWake.notify();  // the accept loop joins the thread
}

Connection* ServerState::longestIdleSinceAnswer() {
  Connection* oldest = nullptr;
  for (auto& conn : connections) {
    // Closing one that has had no answer would leave its client with none:
    // it may be sending its request right now.
    if (!conn->idle || !conn->answered || conn->overflow || conn->evicted || conn->finished) {
      continue;
    }
    if (!oldest || conn->idleSince < oldest->idleSince) oldest = conn.get();
  }
  return oldest;
}

Room ServerState::makeRoom() {
  MutexLock lock(mu);
  Connection* victim = nullptr;
  Room room = Room::regular;
  changed.wait(lock.native(), [&]() REQUIRES(mu) {
    victim = nullptr;
    room = Room::regular;
    if (stopping.load() || live - evicting - overflowing < settings.maxConnections) return true;
    victim = longestIdleSinceAnswer();
    if (victim) return true;
    room = Room::overflow;
    return overflowing < settings.maxOverflowAnswers;
  });
  if (stopping.load()) return Room::none;
  if (victim) {
    // Its thread sees the end of stream and finishes on its own; until then
    // it counts apart, so the server holds at most a few extra threads.
    victim->evicted = true;
    ++evicting;
    victim->stream.shutdown();
  }
  return room;
}

Connection* ServerState::admit(std::unique_ptr<Connection>& conn) {
  // A refused connection stays with the caller, whose socket closes with it
  // outside the lock: the client sees the connection close.
  if (stopping.load()) return nullptr;
  connections.push_back(std::move(conn));
  ++live;
  if (connections.back()->overflow) ++overflowing;
  return connections.back().get();
}

void ServerState::startConnection(int fd, bool overflow) noexcept {
  auto made = newConnection(fd, overflow);
  MutexLock guard(mu);
  auto* conn = admit(made);
  if (!conn) return;
  try {
    conn->thread = std::thread([this, conn] { runConnection(*conn); });
  } catch (const std::system_error&) {
    // No thread to be had, the process at its limit: this client's
    // connection closes, and the server goes on.
    --live;
    if (overflow) --overflowing;
    connections.pop_back();
  }
}

void ServerState::serveHere(int fd) noexcept {
  auto made = newConnection(fd, false);
  Connection* conn;
  {
    MutexLock guard(mu);
    conn = admit(made);
  }
  if (conn) runConnection(*conn);
  joinFinished();
}

void ServerState::joinFinished() {
  std::vector<std::unique_ptr<Connection>> done;
  {
    MutexLock guard(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    joining += done.size();
  }
  for (auto& conn : done) {
    if (conn->thread.joinable()) conn->thread.join();
  }
  {
    MutexLock guard(mu);
    joining -= done.size();
  }
  changed.notify_all();
}

bool ServerState::joinAll(std::optional<Clock::time_point> giveUp) {
  auto waitFor = [&](MutexLock& lock, auto done) {
    if (!giveUp) {
      changed.wait(lock.native(), done);
      return true;
    }
    return changed.wait_until(lock.native(), *giveUp, done);
  };
  {
    MutexLock lock(mu);
    waitFor(lock, [&]() REQUIRES(mu) { return live == 0; });
  }
  joinFinished();
  MutexLock lock(mu);
  return waitFor(lock, [&]() REQUIRES(mu) { return live == 0 && joining == 0; });
}

}  // namespace nimbrel::net::detail

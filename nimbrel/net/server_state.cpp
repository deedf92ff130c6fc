#include "nimbrel/net/server_state.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <vector>

#include "nimbrel/net/server_exchange.h"

namespace nimbrel::net::detail {

namespace {

// Before closing, the server reads (and drops) what the client may still be
// sending for a moment, so the close does not turn into a reset that destroys
// the answer the client has not read yet.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 64 * 1024;

}  // namespace

bool ServerState::setIdle(Connection& conn, bool idle) {
  std::lock_guard<std::mutex> guard(mu);
  conn.idle = idle;
  return !stopping.load();
}

void ServerState::runConnection(Connection& conn) {
  auto& stream = conn.stream;
  bool linger = false;
  try {
    beast::flat_buffer buffer;
    for (;;) {
      // Pipelined bytes already read start the next request at once.
      if (buffer.size() == 0) {
        if (!setIdle(conn, true)) break;
        if (stream.waitReadable(Clock::now() + settings.idleTimeout)) break;
      }
      if (!setIdle(conn, false)) break;
      Exchange exchange(*this, stream, buffer);
      auto next = exchange.run();
      if (next == Exchange::Next::keepAlive) continue;
      linger = next == Exchange::Next::close;
      break;
    }
  } catch (...) {
    // Only allocation can throw here; the connection just ends.
    linger = false;
  }
  // Idle while lingering, so a shutdown that begins now cuts it short; once
  // the server is stopping there is no linger at all.
  if (linger && setIdle(conn, true)) {
    stream.shutdownWrite();
    stream.setReadDeadline(Clock::now() + kLingerTime);
    char sink[4096];
    std::size_t total = 0;
    beast::error_code ec;
    while (total < kLingerBytes && !ec) {
      total += stream.read_some(boost::asio::buffer(sink), ec);
    }
  }
  endConnection(conn);
}

void ServerState::endConnection(Connection& conn) {
  {
    std::lock_guard<std::mutex> guard(mu);
    conn.stream.close();
    conn.finished = true;
    --live;
  }
  changed.notify_all();
  acceptWake.notify();  // the accept loop joins the thread
}

void ServerState::startConnection(int fd) {
  int on = 1;
  // Answers and streamed pieces go out as they are written.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // On every early return the socket closes with its owner: the client sees
  // the connection close.
  std::unique_ptr<Connection> conn;
  try {
    conn = std::make_unique<Connection>(fd);
  } catch (...) {
    ::close(fd);
    return;
  }
  std::lock_guard<std::mutex> guard(mu);
  if (stopping.load()) return;
  try {
    connections.push_back(std::move(conn));
    auto* raw = connections.back().get();
    try {
      raw->thread = std::thread([this, raw] { runConnection(*raw); });
    } catch (...) {
      connections.pop_back();
      return;
    }
  } catch (...) {
    return;
  }
  ++live;
}

void ServerState::reap(bool all) {
  std::vector<std::unique_ptr<Connection>> done;
  {
    std::unique_lock<std::mutex> lock(mu);
    if (all) changed.wait(lock, [&] { return live == 0; });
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
  for (auto& conn : done) conn->thread.join();
  std::unique_lock<std::mutex> lock(mu);
  joining -= done.size();
  changed.notify_all();
  if (all) changed.wait(lock, [&] { return joining == 0; });
}

}  // namespace nimbrel::net::detail

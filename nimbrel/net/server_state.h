// What an HttpServer shares with its connection threads: the handler and
// settings, the bookkeeping of live connections, and the loop that serves one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include "nimbrel/net/context.h"
#include "nimbrel/net/deadline_stream.h"
#include "nimbrel/net/hangup_monitor.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/net/mutex.h"
#include "nimbrel/net/wake_pipe.h"

namespace nimbrel::net::detail {

struct Linger;

struct Connection {
  Connection(int fd, Clock::time_point acceptedAt, bool overflow)
      : stream(fd), acceptedAt(acceptedAt), overflow(overflow) {}
  DeadlineStream stream;  // closed under ServerState::mu so shutdown() never meets a reused fd
  std::thread thread;     // not joinable for a connection served on the caller's thread
  const Clock::time_point acceptedAt;
  // Past the cap: its one request goes to the overflow handler, then it closes.
  const bool overflow;
  // Guarded by ServerState::mu.
  bool idle = true;       // waiting for a request (its first one included) or lingering
  bool answered = false;  // it has had an answer; only then may it give way to a new client
  Clock::time_point idleSince = acceptedAt;
  bool evicted = false;  // its socket was shut to make room for a new client
  bool finished = false;
};

// How the next client is taken in.
enum class Room {
  regular,   // served as any connection is
  overflow,  // past the cap: answered by the overflow handler and closed
  none,      // the server is stopping
};

struct ServerState {
  ServerState(Handler h, HttpServerSettings s, Handler overflow);

  // Waits until one more connection may be taken in: the server is below its
  // cap, or the connection idle longest since its answer is closed to make
  // room, or else there is room among the overflow answers.
  Room makeRoom();
  // Serves `fd` on a thread of its own, or on the calling thread until the
  // connection ends. The socket is owned from here on. Out of memory on the
  // way ends the process.
  void startConnection(int fd, bool overflow) noexcept;
  void serveHere(int fd) noexcept;
  // Joins the threads of finished connections.
  void joinFinished();
  // Waits until every connection has finished and every join (also another
  // caller's) is done, or `giveUp` passes; true when nothing runs any more.
  bool joinAll(std::optional<Clock::time_point> giveUp);

  const Handler handler;
  const HttpServerSettings settings;
  const Handler overflowHandler;
  // Parent of every request's context; cancelled when the shutdown deadline passes.
  const Context context = Context::background().withCancel();
  HangupMonitor monitor;
  WakePipe acceptWake;

  // Guards the members below. Held for bookkeeping only: never across a
  // handler call, a blocking read or write, or a join; no other lock is taken
  // under it (the monitor's lock and context cancellation stay outside).
  Mutex mu;
  // A connection ended or went idle, a join finished, or shutdown began.
  std::condition_variable changed;
  bool serving GUARDED_BY(mu) = false;
  // Written under mu; read without it where a late view is harmless.
  std::atomic<bool> stopping = false;
  std::list<std::unique_ptr<Connection>> connections GUARDED_BY(mu);
  std::size_t live GUARDED_BY(mu) = 0;         // connections not yet finished
  std::size_t evicting GUARDED_BY(mu) = 0;     // of those, evicted ones still ending
  std::size_t overflowing GUARDED_BY(mu) = 0;  // of those, the ones past the cap
  std::size_t joining GUARDED_BY(mu) = 0;      // taken out of `connections` and being joined

 private:
  // Registers `conn`, taking it from the caller; nothing (and `conn` left
  // with the caller) once the server is stopping.
  Connection* admit(std::unique_ptr<Connection>& conn) REQUIRES(mu);
  void runConnection(Connection& conn) noexcept;
  // Marks the connection idle (waiting for a request) or active; false when
  // the server is stopping or the connection was evicted, and it should
  // close instead.
  bool setIdle(Connection& conn, bool idle);
  // Reads and drops what the client still sends, within `bounds`, after the
  // server's side has been shut.
  void linger(Connection& conn, const Linger& bounds);
  void endConnection(Connection& conn);
  // The connection that has waited longest for its next request since its
  // last answer, if any.
  Connection* longestIdleSinceAnswer() REQUIRES(mu);
};

}  // namespace nimbrel::net::detail

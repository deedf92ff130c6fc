// What an HttpServer shares with its connection threads: the handler and
// settings, the bookkeeping of live connections, and the loop that serves one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "nimbrel/net/context.h"
#include "nimbrel/net/deadline_stream.h"
#include "nimbrel/net/hangup_monitor.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/net/wake_pipe.h"

namespace nimbrel::net::detail {

struct Connection {
  explicit Connection(int fd) : stream(fd) {}
  DeadlineStream stream;  // closed under ServerState::mu so shutdown() never meets a reused fd
  std::thread thread;
  bool idle = true;       // guarded by ServerState::mu
  bool finished = false;  // guarded by ServerState::mu
};

struct ServerState {
  ServerState(Handler h, HttpServerSettings s) : handler(std::move(h)), settings(s) {}

  void runConnection(Connection& conn);
  // Marks the connection idle (waiting for a request) or active; false when
  // the server is stopping and the connection should close instead.
  bool setIdle(Connection& conn, bool idle);
  void endConnection(Connection& conn);
  void startConnection(int fd);
  // Joins the threads of finished connections; with `all`, waits until every
  // connection has finished and every join (also another caller's) is done.
  void reap(bool all);

  const Handler handler;
  const HttpServerSettings settings;
  // Parent of every request's context; cancelled when the shutdown deadline passes.
  const Context context = Context::background().withCancel();
  HangupMonitor monitor;
  WakePipe acceptWake;

  // Guards the members below. Held for bookkeeping only: never across a
  // handler call, a blocking read or write, or a join; no other lock is taken
  // under it (the monitor's lock and context cancellation stay outside).
  std::mutex mu;
  std::condition_variable changed;  // a connection ended or a join finished, or shutdown began
  bool serving = false;
  // Written under mu; read without it where a late view is harmless.
  std::atomic<bool> stopping = false;
  std::list<std::unique_ptr<Connection>> connections;
  std::size_t live = 0;     // connections not yet finished
  std::size_t joining = 0;  // taken out of `connections` and being joined
};

}  // namespace nimbrel::net::detail

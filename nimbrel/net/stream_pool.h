// Where the stream transport keeps connections between exchanges: each in the
// multi handle that made it, filed by origin, and for every origin with a
// stream in flight spares, so that a player's next requests (seeks) find
// connections whose handshakes are done.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/net/context.h"
#include "nimbrel/net/curl_easy.h"
#include "nimbrel/net/curl_share.h"
#include "nimbrel/net/http_message.h"
#include "nimbrel/net/mutex.h"

namespace nimbrel::net {

// scheme://host:port of `url`; an unparsable URL is its own origin, and so
// shares no connection.
[[nodiscard]] std::string originOf(const std::string& url);

// The request that opens a connection for later exchanges at next to no cost
// to the server: `request` without its body and the conditions a player's
// request may carry, and for a GET asking for the first byte only.
[[nodiscard]] Request warmUpRequest(const Request& request);

struct StreamPoolLimits {
  // Connections kept idle and being opened ahead of a request, together.
  std::size_t maxIdle = 100;
  Clock::duration idleLifetime = std::chrono::seconds(60);
  // Handles kept after their connection was lost, for the trust store each
  // has loaded: building it from the system's bundle is most of the cost of a
  // new TLS connection.
  std::size_t keptHandles = 4;
  // The wait before opening another connection ahead for an origin whose
  // last one was lost; it doubles with each loss in a row.
  Clock::duration warmUpRetry = std::chrono::seconds(5);
  // Connections being opened ahead of a request at once.
  std::size_t maxWarmUps = 4;
  // Idle connections kept beside an origin's streams. Two, because a player
  // often asks again twice in quick succession (a new player's first
  // request takes one, its first seek the other), quicker than one can be
  // opened to a far drive.
  std::size_t spares = 2;
};

// A thread of its own closes idle connections when their time is up or their
// server has hung up, and asks for spares where they are missing. Its lock is
// a leaf lock: nothing else is locked while it is held, and no libcurl call
// but closing a handle nobody else holds is made under it.
class StreamPool {
 public:
  explicit StreamPool(StreamPoolLimits limits);
  ~StreamPool();
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  [[nodiscard]] CURLSH* share() const { return share_.handle(); }

  struct Taken {
    MultiHandle multi;  // null when libcurl cannot make one
    // Whether `multi` keeps a quiet connection to the origin asked for; when
    // not, the exchange must open a connection of its own (a kept handle may
    // still hold one that was deemed unfit).
    bool connected = false;
  };
  // The handle whose quiet connection to `origin` was kept most recently,
  // else takeForNewConnection().
  [[nodiscard]] Taken take(const std::string& origin);
  // A handle for a new connection, leaving idle ones where they are: one
  // that has loaded the trust store, else a new one.
  [[nodiscard]] Taken takeForNewConnection();
  // `multi` keeps its connection to `origin` open on `connection`.
  void give(std::string origin, MultiHandle multi, curl_socket_t connection);
  // `multi` holds no connection any more; it is kept if there is room.
  void recycle(MultiHandle multi);

  // While an origin has a stream in flight, the pool keeps its spares, opened
  // with `warmUp` (see warmUpRequest) whenever fewer are idle.
  // Every streamBegan is matched by one streamEnded.
  void streamBegan(const std::string& origin, Request warmUp);
  void streamEnded(const std::string& origin);
  // One connection opened with `warmUp` unless `idleWanted` connections to
  // its origin are idle, or one is being opened.
  void preconnect(Request warmUp, std::size_t idleWanted);

  // For the threads that open connections ahead: the next request to open one
  // with, once one is wanted; nothing once the pool stops.
  [[nodiscard]] std::optional<Request> nextWarmUp();
  // `kept` tells whether the connection was opened and given to the pool.
  void warmUpEnded(const std::string& origin, bool kept);
  // Ends nextWarmUp() for every waiter, at once and for good.
  void stopWarmUps();

  [[nodiscard]] std::size_t idleForTesting(const std::string& origin);

 private:
  struct Idle {
    std::string origin;
    MultiHandle multi;
    curl_socket_t connection = CURL_SOCKET_BAD;
    Clock::time_point since;
  };
  // What the pool knows of an origin that wants a connection ahead.
  struct Wanted {
    std::size_t streams = 0;  // in flight now
    // Idle connections asked for ahead of one request: 1 for a request
    // expected soon, 2 beside one that goes out now and takes the other.
    std::size_t idleAskedFor = 0;
    Request warmUp;        // how to open one: the latest asked for
    bool warming = false;  // one is being opened
    // Connections opened ahead in a row that failed or that the server
    // dropped while idle, and when the next may be tried: each such loss
    // doubles the wait, so a server that ignores ranges or drops idle
    // connections at once is soon left alone.
    unsigned losses = 0;
    std::optional<Clock::time_point> retryAfter;
  };

  void closeExpired();
  [[nodiscard]] std::size_t idleLocked(const std::string& origin) const REQUIRES(mu_);
  // The idle connections an origin wants: the spares while it has streams,
  // or what was asked for ahead.
  [[nodiscard]] std::size_t idleWanted(const Wanted& wanted) const;
  [[nodiscard]] bool dueLocked(const Wanted& wanted, Clock::time_point now) const REQUIRES(mu_);
  [[nodiscard]] std::size_t warmingLocked() const REQUIRES(mu_);
  // Handles to close once the lock is let go.
  void forgetIfUnwantedLocked(const std::string& origin) REQUIRES(mu_);
  void countLossLocked(Wanted& wanted, Clock::time_point now) const REQUIRES(mu_);
  // Moves what is to be closed into `closing`, to be closed once the lock is
  // let go; returns when the reaper should look again.
  [[nodiscard]] Clock::time_point reapLocked(Clock::time_point now,
                                             std::vector<MultiHandle>& closing) REQUIRES(mu_);

  const StreamPoolLimits limits_;
  CurlShare share_;
  Mutex mu_;                           // a leaf lock
  std::condition_variable changed_;    // for the reaper
  std::condition_variable warmUpDue_;  // for the threads that open connections ahead
  bool stopping_ GUARDED_BY(mu_) = false;
  bool warmUpsStopped_ GUARDED_BY(mu_) = false;
  std::deque<Idle> idle_ GUARDED_BY(mu_);          // the most recently given last
  std::vector<MultiHandle> kept_ GUARDED_BY(mu_);  // no connection, trust store loaded
  std::map<std::string, Wanted> wanted_ GUARDED_BY(mu_);
  std::thread reaper_;  // last: starts once everything above exists
};

}  // namespace nimbrel::net

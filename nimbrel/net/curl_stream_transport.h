// The transport of media streams: each exchange is driven by the thread that
// reads its body, so bytes pass from libcurl's receive buffer to the reader
// with one copy, into a read() buffer or into the pieces a relay sink gets.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/net/connection_settings.h"
#include "nimbrel/net/transport.h"

namespace nimbrel::net {

class StreamPool;

struct CurlStreamTransportSettings {
  ConnectionSettings connection;
  // How long a body may bring nothing while its reader waits for it, before
  // the exchange fails as a timeout; none leaves it to the caller's context.
  // Time the reader spends elsewhere (a slow player downstream) never counts.
  std::optional<Clock::duration> bodyStallTimeout;
  // libcurl's receive buffer: the most one socket read takes. Fewer, larger
  // reads keep a relay's thread from waking up for every few hundred KiB.
  std::size_t receiveBytes = 1 << 20;
  // A relay gathers libcurl's deliveries, 16 KiB each, into writes of up to
  // this much: few writes, and little held beside libcurl's own buffer.
  std::size_t relayWriteBytes = 256 * 1024;
  // Connections opened ahead of the requests expected next: spares beside
  // a stream (keepSpareBeside), so that a player's seek finds its handshakes
  // done, and one on preconnect(). Each costs the server a request for one
  // byte.
  bool connectAhead = false;
};

// Nothing is buffered beyond libcurl's receive buffer: a reader that stops
// reading stops the upstream socket, and closing the body ends the exchange
// on the spot (its connection is closed unless the body had ended). Speaks
// HTTP/1.1 only, so a slow stream never holds a shared connection's window,
// and asks for bodies without content coding, so they are the resource's own
// bytes. Idle connections are kept for later exchanges with the same origin,
// and with connectAhead opened ahead of them; TLS sessions and name lookups
// are shared across all connections, and the trust store is loaded once per
// handle a connection lives in, whose handles outlive their connections. Proxies
// come from the usual environment variables, TLS peers are verified against
// the system store, no cookies are kept. Every wait honours the caller's
// context within tens of milliseconds.
class CurlStreamTransport final : public Transport {
 public:
  explicit CurlStreamTransport(CurlStreamTransportSettings settings = {});
  ~CurlStreamTransport() override;
  CurlStreamTransport(const CurlStreamTransport&) = delete;
  CurlStreamTransport& operator=(const CurlStreamTransport&) = delete;

  // Runs on the calling thread until the response head has arrived. The
  // body must be read, relayed and closed on one thread at a time.
  [[nodiscard]] Result<Response> roundTrip(const Context& ctx, const Request& request) override;

  // Opens a connection to the origin of `request` in the background, unless
  // `idleWanted` connections to it are idle or one is being opened already:
  // 1 for a request expected soon; 2 as a stream's request goes out, which
  // takes one, so that the player's next request (a seek) finds the other.
  // A connection that cannot be opened costs the later request nothing: it
  // opens its own. Does nothing without connectAhead.
  void preconnect(const Request& request, std::size_t idleWanted = 1);

  // While the body of `response`, an answer of this transport to a GET with
  // the bytes of a file (200 or 206), lives, keeps spare connections to its
  // origin (StreamPoolLimits::spares), opened in the background whenever
  // fewer are idle, so that the player's next requests there (seeks, which
  // abandon this body) find their handshakes done. The spares serve every
  // stream of an origin. Does nothing for other answers or without
  // connectAhead.
  void keepSpareBeside(Response& response) const;

  // Connections to the origin of `url` waiting for an exchange.
  [[nodiscard]] std::size_t idleConnectionsForTesting(const std::string& url) const;

  class StreamExchange;

 private:
  // Runs on each warmer: opens the connections the pool asks for, until the
  // transport goes.
  void warmUpConnections();

  CurlStreamTransportSettings settings_;
  std::shared_ptr<StreamPool> pool_;  // shared with open bodies
  // Ends every warm-up in flight when the transport goes.
  Context warmUps_ = Context::background().withCancel();
  std::vector<std::thread> warmers_;  // last: they use everything above
};

// Gives one body of this transport a stall timeout of its own in place of
// the settings' bodyStallTimeout, for a reader that can replace a silent
// exchange sooner than it would end one. False, and nothing changed, for a
// body of another transport.
[[nodiscard]] bool setBodyStallTimeout(Body& body, Clock::duration timeout);

}  // namespace nimbrel::net

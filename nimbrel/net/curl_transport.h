// The transport over libcurl: one multi handle driven by one thread, with
// response bodies pulled through a bounded buffer per exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "nimbrel/net/transport.h"

namespace nimbrel::net {

struct CurlTransportSettings {
  // Time from sending the request to the end of the response head; none
  // leaves it to the caller's context.
  std::optional<Clock::duration> responseHeaderTimeout;
  std::size_t maxResponseHeaderBytes = 1 << 20;
  Clock::duration connectTimeout = std::chrono::seconds(30);
  Clock::duration tcpKeepAlive = std::chrono::seconds(30);
  Clock::duration idleConnectionLifetime = std::chrono::seconds(90);
  long maxIdleConnections = 100;
  bool http2OverTls = true;
  std::string defaultUserAgent = "nimbrel/0.2.0";
  // Bytes a body may hold unread before the transfer pauses; every exchange
  // in flight holds this much. Drive answers are parsed as they arrive, more
  // slowly than loopback delivers them: a smaller buffer pauses the transfer
  // more often, and each pause waits for the driver thread to resume it.
  std::size_t bodyBufferBytes = 1 << 20;
  // libcurl's receive buffer (the most it reads from a socket at once).
  long receiveBytes = 64 * 1024;
  // Extra trusted certificates in PEM form, beside the system store.
  std::optional<std::string> extraCaCertificatesPem;
};

// Proxies come from the usual environment variables and TLS peers are
// verified against the system store; no cookies are kept. TLS sessions and
// name lookups are shared across all connections, and an exchange waits for
// a connection being made to its server to tell whether it multiplexes
// (HTTP/2) before it opens one of its own. Every wait honours
// the caller's context within tens of milliseconds. Pausing, resuming and
// removing transfers happens on the driver thread only, as libcurl requires.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlTransportSettings settings = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  [[nodiscard]] Result<Response> roundTrip(const Context& ctx, const Request& request) override;

  struct Exchange;
  class Driver;

 private:
  CurlTransportSettings settings_;
  std::shared_ptr<Driver> driver_;
};

}  // namespace nimbrel::net

// The transport over libcurl: one multi handle driven by one thread, with
// response bodies pulled through a bounded buffer per exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "nimbrel/net/connection_settings.h"
#include "nimbrel/net/transport.h"

namespace nimbrel::net {

struct CurlTransportSettings {
  ConnectionSettings connection;
  bool http2OverTls = true;
  // Bytes a body may hold unread before the transfer pauses; every exchange
  // in flight holds this much. Drive answers are parsed as they arrive, more
  // slowly than loopback delivers them: a smaller buffer pauses the transfer
  // more often, and each pause waits for the driver thread to resume it.
  std::size_t bodyBufferBytes = 1 << 20;
  // libcurl's receive buffer (the most it reads from a socket at once).
  std::size_t receiveBytes = 64 * 1024;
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

  struct DrivenExchange;
  class Driver;

 private:
  CurlTransportSettings settings_;
  std::shared_ptr<Driver> driver_;
};

}  // namespace nimbrel::net

// How the libcurl transports reach servers: what both are told, whichever
// thread drives their transfers.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "nimbrel/net/context.h"

namespace nimbrel::net {

struct ConnectionSettings {
  // Time from sending the request to the end of the response head; none
  // leaves it to the caller's context.
  std::optional<Clock::duration> responseHeaderTimeout;
  std::size_t maxResponseHeaderBytes = 1 << 20;
  Clock::duration connectTimeout = std::chrono::seconds(30);
  Clock::duration tcpKeepAlive = std::chrono::seconds(30);
  Clock::duration idleConnectionLifetime = std::chrono::seconds(90);
  std::size_t maxIdleConnections = 100;
  std::string defaultUserAgent = "nimbrel/0.2.0";
  // Extra trusted certificates in PEM form, beside the system store.
  std::optional<std::string> extraCaCertificatesPem;
};

}  // namespace nimbrel::net

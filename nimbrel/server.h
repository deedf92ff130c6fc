// The engine's one server record: what lives for the whole process and what
// the endpoints share.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "nimbrel/account_registry.h"
#include "nimbrel/asset.h"
#include "nimbrel/capacity.h"
#include "nimbrel/connectors.h"
#include "nimbrel/net/context.h"
#include "nimbrel/traffic.h"

namespace nimbrel {

// How long an endpoint's work on an account may take, the wait for the
// account included. Tests shorten them.
struct RequestDeadlines {
  net::Clock::duration connect = std::chrono::seconds(60);
  net::Clock::duration list = std::chrono::seconds(90);
  net::Clock::duration resolve = std::chrono::seconds(60);
};

// secret, baseURL, connectors and deadlines are written before serving starts
// and only read afterwards; the rest guards itself.
struct server {
  std::string secret;
  std::string baseURL;  // "http://127.0.0.1:PORT", set once the port is known
  Connectors connectors = providerConnectors();
  RequestDeadlines deadlines;

  AccountRegistry registry;
  AssetProxy assets;
  trafficStats traffic = newTrafficStats();

  explicit server(std::string secret,
                  net::CurlStreamTransportSettings assetSettings = assetTransportSettings(),
                  std::size_t maxStreams = kFullCapacity.streams);
};

// The record for a process whose descriptors allow `capacity`.
[[nodiscard]] std::unique_ptr<server> newServer(std::string secret,
                                                const Capacity& capacity = kFullCapacity);

}  // namespace nimbrel

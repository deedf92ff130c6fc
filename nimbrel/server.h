// The engine's one server record, its front door, and the ways every
// endpoint answers: JSON bodies, the error envelope, request decoding.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nimbrel/accounts.h"
#include "nimbrel/capacity.h"
#include "nimbrel/connectors.h"
#include "nimbrel/net/client.h"
#include "nimbrel/net/curl_stream_transport.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/net/json_reader.h"
#include "nimbrel/providers/provider.h"
#include "nimbrel/traffic.h"

namespace nimbrel {

inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::size_t kMaxRequestBodyBytes = 1 << 20;

// The asset client's transport: 30 s to the response head, 60 s for a body
// that stops arriving, idle connections kept 60 s, as many as `capacity` has
// room for.
[[nodiscard]] net::CurlStreamTransportSettings assetTransportSettings(
    const Capacity& capacity = kFullCapacity);

// How long an endpoint's work on an account may take, the wait for the
// account included. Tests shorten them.
struct RequestDeadlines {
  net::Clock::duration connect = std::chrono::seconds(60);
  net::Clock::duration list = std::chrono::seconds(90);
  net::Clock::duration resolve = std::chrono::seconds(60);
};

// Lives for the whole process. secret, baseURL, connectors and deadlines are
// written before serving starts and only read afterwards.
struct server {
  std::string secret;
  std::string baseURL;  // "http://127.0.0.1:PORT", set once the port is known
  Connectors connectors = providerConnectors();
  RequestDeadlines deadlines;

  // Guards the three registry maps. Held only for short map operations: never
  // together with an account's mu, across a network call or while an answer
  // is written. Taken before a credential state's mu.
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<account>> accounts;  // at most kMaxAccounts
  // Raised by every connect of an id that passes its check and by every
  // disconnect of an id held here; never shrinks, so an id's generations only
  // grow.
  std::unordered_map<std::string, std::uint64_t> connectGeneration;
  std::unordered_map<std::string, std::shared_ptr<accountCredentialState>> credentialStates;

  // The asset proxy's outbound client: no overall limit, since a stream lasts
  // as long as its player reads.
  net::CurlStreamTransport assetTransport;
  net::Client assets;
  // Asset requests in progress, kept below the connection cap so the control
  // endpoints always have room.
  Admission streams;

  nimbrel::trafficStats trafficStats = newTrafficStats();

  explicit server(std::string secret,
                  net::CurlStreamTransportSettings assetSettings = assetTransportSettings(),
                  std::size_t maxStreams = kFullCapacity.streams);
};

[[nodiscard]] std::unique_ptr<server> newServer(std::string secret,
                                                const Capacity& capacity = kFullCapacity);

// The front door: protective headers, bearer and Origin checks, dispatch by
// exact path.
[[nodiscard]] net::Handler handler(server& s);

void health(server& s, net::ServerRequest& request, net::ResponseWriter& response);

// One compact JSON value and a line feed. Assembled objects are written with
// their members sorted by name.
void writeJSON(net::ResponseWriter& response, unsigned status, const boost::json::value& value);
// The same for a body already written by a JsonWriter (records in their
// declared order); the line feed is added here.
void writeJSONText(net::ResponseWriter& response, unsigned status, std::string json);

// The error envelope: X-Tessary-Error and {"code","error"} of the failure's Error.
void writeError(net::ResponseWriter& response, unsigned status, const providers::Failure& failure);

namespace detail {
// Reads and parses a POST body; false when it has answered the request itself.
[[nodiscard]] bool decodeValue(net::ResponseWriter& response, net::ServerRequest& request,
                               boost::json::value& value);
}  // namespace detail

// True when the request is a POST whose body bound to `target`; otherwise the
// request has been answered (405 or 400) and the caller returns at once.
template <net::JsonRecord Record>
[[nodiscard]] bool decode(net::ResponseWriter& response, net::ServerRequest& request,
                          Record& target) {
  boost::json::value value;
  if (!detail::decodeValue(response, request, value)) return false;
  if (!net::bindJson(value, target)) {
    writeError(response, 400, providers::ErrInvalidRequest);
    return false;
  }
  return true;
}

}  // namespace nimbrel

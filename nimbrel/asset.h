// The asset proxy: a local player reads a drive file with plain HTTP and byte
// ranges at /v1/asset, never seeing the drive's URL or credentials. Every
// upstream response is shown to the account's provider, a refused link is
// resolved afresh once, a body the drive's connection breaks off is resumed,
// and the bytes fetched are counted.
#pragma once

#include <cstddef>
#include <memory>

#include "nimbrel/capacity.h"
#include "nimbrel/net/client.h"
#include "nimbrel/net/curl_stream_transport.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/net/transport.h"
#include "nimbrel/providers/provider.h"
#include "nimbrel/stream_policy.h"

namespace nimbrel {

struct account;
class AccountRegistry;
class trafficStats;

// The asset client's transport: 30 s to the response head, 60 s for a body
// that stops arriving, idle connections kept 60 s, as many as `capacity` has
// room for.
[[nodiscard]] net::CurlStreamTransportSettings assetTransportSettings(
    const Capacity& capacity = kFullCapacity);

// What all streams' parts read ahead may hold at once, beside each stream's
// own bound (StreamPolicy::streamBufferBytes).
inline constexpr std::uint64_t kPartBytesInProcess = 128 << 20;

// What the proxy keeps for the life of the process: the asset client, with
// no overall time limit (a stream lasts as long as its player reads) over the
// transport whose connection pool all players share, and the cap on streams
// at once, kept below the connection cap so the control endpoints always have
// room. A part a stream reads ahead takes a place in that cap too, but only
// while a quarter of it stays free for players.
struct AssetProxy {
  explicit AssetProxy(net::CurlStreamTransportSettings settings, std::size_t maxStreams);

  net::CurlStreamTransport transport;
  net::Client client;
  // The same transport under the drives' 30 s limit, for the requests a drive
  // makes to its download links while resolving: the connection such a probe
  // opens then carries the player's stream.
  net::Client downloads;
  Admission streams;
  Budget partBytes{kPartBytesInProcess};
  StreamPolicy policy;  // set before serving starts, only read afterwards
};

// Opens a connection to where `link` of account `a` leads before a player
// asks for it, so the player's first request finds its handshakes done:
// `method` GET for a file about to be played (the drive is asked for its
// first byte), OPTIONS for the place a drive serves all its files from. Does
// nothing for a link the proxy would not fetch, or for a drive held to one
// connection at a time.
void connectAhead(AssetProxy& proxy, const account& a, const providers::Link& link,
                  std::string method);

// A transport that shows every response it passes on, each redirect hop
// included, to the account's provider when it observes responses
// (ObserveResponse). It takes none of the account's locks: an observer guards
// its own state and calls no drive, so a stream never waits for a listing.
// Owns neither the base transport, which must outlive it, nor the account,
// which it keeps alive while it lives.
class observingTransport final : public net::Transport {
 public:
  observingTransport(net::Transport& base, std::shared_ptr<account> observer)
      : base_(base), account_(std::move(observer)) {}

  // The base transport's answer, unchanged.
  [[nodiscard]] net::Result<net::Response> roundTrip(const net::Context& ctx,
                                                     const net::Request& request) override;

 private:
  net::Transport& base_;
  std::shared_ptr<account> account_;
};

// GET or HEAD /v1/asset?account_id=&file_id=&path=&purpose=, the query as
// the resolve answer's proxy URL writes it. The bytes relayed are counted in
// `traffic`.
void asset(const AccountRegistry& registry, AssetProxy& proxy, trafficStats& traffic,
           net::ServerRequest& request, net::ResponseWriter& response);

}  // namespace nimbrel

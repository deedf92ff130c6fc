// The asset proxy: a local player reads a drive file with plain HTTP and byte
// ranges at /v1/asset, never seeing the drive's URL or credentials. Every
// upstream response is shown to the account's provider, a refused link is
// resolved afresh once, and the bytes relayed are counted.
#pragma once

#include <memory>

#include "nimbrel/net/http_server.h"
#include "nimbrel/net/transport.h"

namespace nimbrel {

struct account;
struct server;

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
// the resolve answer's proxy URL writes it.
void asset(server& s, net::ServerRequest& request, net::ResponseWriter& response);

}  // namespace nimbrel

#include "nimbrel/asset.h"

#include <array>
#include <string_view>
#include <utility>

#include "nimbrel/account_registry.h"
#include "nimbrel/asset_query.h"
#include "nimbrel/drive_file.h"
#include "nimbrel/drive_stream.h"
#include "nimbrel/envelope.h"
#include "nimbrel/file_version.h"
#include "nimbrel/links.h"
#include "nimbrel/media_types.h"
#include "nimbrel/net/ascii.h"
#include "nimbrel/providers/drive_http.h"
#include "nimbrel/traffic.h"

namespace nimbrel {

namespace {

using providers::capability;

// The player's headers that reach the drive; no other one does.
constexpr std::array<std::string_view, 4> kPassedRequestHeaders = {
    "Range", "If-Range", "If-None-Match", "If-Modified-Since"};
// The drive's headers that reach the player; no other one does (cookies,
// caching rules and content codings stay between the engine and the drive).
constexpr std::array<std::string_view, 6> kRelayedResponseHeaders = {
    "Content-Type", "Content-Length", "Content-Range", "Accept-Ranges", "Last-Modified", "ETag"};

// A drive held to one connection at a time (Baidu's, whose accounts are
// flagged for parallel downloads) gets none opened ahead: a second
// connection, even one that only waits, is what it counts.
bool aheadAllowed(const account& a) {
  return a.streamConnections > 1;
}

// After the drive refused a link: forgets it, in the cache and in the
// provider, and resolves it afresh, all under the account's mu.
providers::Result<ResolvedLink> resolveAfresh(account& a, const net::Context& ctx,
                                              const fileRequest& file, AccountLock& held) {
  auto locked = lockAccount(a, ctx);
  if (!locked) return std::unexpected(locked.error());
  held = std::move(*locked);
  a.links.erase(linkKey(file.purpose, file.fileID, file.path));
  if (auto* invalidator = capability<providers::InvalidateCapability>(*a.provider)) {
    invalidator->Invalidate(file.fileID, file.purpose);
  }
  return getLink(a, ctx, file);
}

// The link to fetch; the account's mu, if it was needed, is let go before
// anything is sent upstream.
providers::Result<providers::Link> linkToFetch(account& a, const net::Context& ctx,
                                               const fileRequest& file, bool retry) {
  AccountLock held;
  auto resolved = retry ? resolveAfresh(a, ctx, file, held) : linkFor(a, ctx, file, held);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->link);
}

net::Request upstreamRequest(net::ServerRequest& player, const providers::Link& link) {
  net::Request upstream;
  upstream.method = std::string(player.method());
  upstream.url = link.URL;
  for (const auto& [name, value] : link.Headers) upstream.headers.set(name, value);
  for (auto name : kPassedRequestHeaders) {
    if (auto value = player.header(name); value && !value->empty()) {
      upstream.headers.set(name, std::string(*value));
    }
  }
  return upstream;
}

// A drive answers a link it no longer honours with one of these.
bool refusesTheLink(const net::Response& upstream) {
  return upstream.status == 401 || upstream.status == 403;
}

// The drive's answer and the link it came from.
struct Fetched {
  net::Response response;
  providers::Link link;
};

// The drive's answer to the player's request, after at most one retry with a
// fresh link when the drive refused the first.
std::expected<Fetched, Refusal> fetch(AssetProxy& proxy, const net::Client& client, account& a,
                                      const fileRequest& file, net::ServerRequest& request) {
  const auto& ctx = request.context();
  for (bool retry : {false, true}) {
    auto link = linkToFetch(a, ctx, file, retry);
    if (!link) return std::unexpected(Refusal{422, std::move(link.error())});
    if (!providers::ValidURL(link->URL)) {
      return std::unexpected(Refusal{422, providers::ErrProviderUnavailable});
    }
    auto sent = upstreamRequest(request, *link);
    // The spare a stream keeps for its player's next seek is opened beside
    // this request, so that it is ready about when the answer comes: a player
    // may seek the moment it has the first bytes.
    if (sent.method == "GET" && aheadAllowed(a)) proxy.transport.preconnect(sent, 2);
    auto upstream = client.send(ctx, std::move(sent));
    if (!upstream) {
      return std::unexpected(Refusal{502, providers::TransportError(upstream.error())});
    }
    if (!refusesTheLink(*upstream) || retry) return Fetched{std::move(*upstream), std::move(*link)};
    upstream->body->close();
  }
  std::unreachable();  // the second attempt always returns
}

// Why the drive refused a link twice: the root listing's error when the
// account itself can no longer be used, else "access_denied".
providers::ErrorRef refusal(account& a, const net::Context& ctx) {
  auto held = lockAccount(a, ctx);
  if (!held) return providers::SafeError(held.error());
  auto root = a.provider->List(ctx, a.provider->Root(), "/");
  if (!root) return providers::SafeError(root.error());
  return providers::ErrAccessDenied;
}

// The counters see a body copy begin and end whichever way it ends.
class CopyInProgress {
 public:
  explicit CopyInProgress(trafficStats& stats) : stats_(stats) { stats_.begin(); }
  ~CopyInProgress() { stats_.end(); }
  CopyInProgress(const CopyInProgress&) = delete;
  CopyInProgress& operator=(const CopyInProgress&) = delete;

 private:
  trafficStats& stats_;
};

// Whether the drive's answer can reach the player as it stands: its relayed
// values can neither end their line nor start another, and fit the server's
// writer, and its body is the file's own bytes (the request asks for no
// coding; a drive that codes them anyway would have the player take a
// compressed stream for the file).
bool relayable(const net::Headers& headers) {
  for (auto name : kRelayedResponseHeaders) {
    for (auto value : headers.values(name)) {
      if (value.size() > net::kMaxFieldValueBytes || !net::isFieldValue(value)) return false;
    }
  }
  return !codedBody(headers);
}

// Where a stream's later requests get their link: the one its answer came
// from, with the provider's current credentials, or one resolved afresh after
// the drive refused it, as for the player's own request.
LinkSource linksFor(const std::shared_ptr<account>& a, const fileRequest& file) {
  return {
      .current = [a](const providers::Link& link) { return freshLink(*a, link); },
      .afresh = [a, file](const net::Context& ctx) -> providers::Result<providers::Link> {
        auto link = linkToFetch(*a, ctx, file, true);
        if (link && !providers::ValidURL(link->URL)) {
          return std::unexpected(providers::ErrProviderUnavailable);
        }
        return link;
      },
  };
}

// What one player's stream works with once its answer has begun.
struct Stream {
  AssetProxy& proxy;
  trafficStats& traffic;
  const net::Client& client;              // the player's own: every hop observed
  const std::shared_ptr<account>& owner;  // the account the stream reads from
  const fileRequest& file;
};

// The body to the player. An answer that can be continued reaches it whole
// across breaks of the drive's connection, and is read ahead in parts when
// the drive is slower than the player; any other is relayed as it comes.
net::Result<void> copyBody(const Stream& stream, Fetched& fetched, const net::Context& ctx,
                           const net::Body::Sink& sink) {
  auto resumable = resumableAnswer(fetched.response);
  if (!resumable) {
    trafficReader counted(*fetched.response.body, stream.traffic);
    return counted.relay(sink);
  }
  DriveFile file(stream.client, linksFor(stream.owner, stream.file), std::move(fetched.link),
                 std::move(resumable->version), stream.traffic, stream.proxy.policy);
  file.replaceWhenSilent(*fetched.response.body);
  auto& places = stream.proxy.streams;
  PartLimits limits{.connections = stream.owner->streamConnections,
                    .places = places,
                    .placesLeftFree = places.limit() / 4,
                    .processBytes = stream.proxy.partBytes};
  return relayDriveStream(file, {std::move(fetched.response), resumable->owed}, limits, ctx, sink);
}

void relay(const Stream& stream, net::ServerRequest& request, net::ResponseWriter& response,
           Fetched& fetched) {
  auto& upstream = fetched.response;
  for (auto name : kRelayedResponseHeaders) {
    if (auto value = upstream.headers.get(name); value && !value->empty()) {
      // The server frames the answer itself, from the length given below.
      if (name != "Content-Length") response.headers().set(name, std::string(*value));
    }
  }
  if (!response.beginStream(upstream.status, net::contentLength(upstream.headers))) return;
  if (request.method() == "HEAD") return;
  CopyInProgress copy(stream.traffic);
  auto copied = copyBody(stream, fetched, request.context(),
                         [&](std::string_view piece) { return response.write(piece); });
  // Whichever side failed, the player must see the body cut off, never a
  // shorter one that looks whole.
  if (!copied) response.abort();
}

}  // namespace

net::Result<net::Response> observingTransport::roundTrip(const net::Context& ctx,
                                                         const net::Request& request) {
  auto response = base_.roundTrip(ctx, request);
  if (!response) return response;
  if (response->request.url.empty()) response->request = request;
  // An observer guards its own state and calls no drive, so no work on the
  // account is waited for here.
  if (auto* observer = capability<providers::ObserveResponseCapability>(*account_->provider)) {
    observer->ObserveResponse(*response);
  }
  return response;
}

AssetProxy::AssetProxy(net::CurlStreamTransportSettings settings, std::size_t maxStreams)
    : transport(std::move(settings)),
      client(transport, {.overallLimit = std::nullopt, .maxRedirects = 10}),
      downloads(transport, {.overallLimit = std::chrono::seconds(30), .maxRedirects = 10}),
      streams(maxStreams) {}

void connectAhead(AssetProxy& proxy, const account& a, const providers::Link& link,
                  std::string method) {
  if (!aheadAllowed(a) || !providers::ValidURL(link.URL)) return;
  net::Request ahead;
  ahead.method = std::move(method);
  ahead.url = link.URL;
  for (const auto& [name, value] : link.Headers) ahead.headers.set(name, value);
  proxy.transport.preconnect(ahead);
}

net::CurlStreamTransportSettings assetTransportSettings(const Capacity& capacity) {
  using std::chrono::seconds;
  return {
      .connection =
          {
              .responseHeaderTimeout = seconds(30),
              .connectTimeout = seconds(30),
              .tcpKeepAlive = seconds(30),
              .idleConnectionLifetime = seconds(60),
              .maxIdleConnections = capacity.idleUpstreams,
          },
      // A stream may last as long as its player reads, but not for ever on
      // a drive that has stopped sending.
      .bodyStallTimeout = seconds(60),
      // A player seeks by abandoning a body and asking again: the spare
      // spares it the handshakes of a drive that may be far away.
      .connectAhead = true,
  };
}

void asset(const AccountRegistry& registry, AssetProxy& proxy, trafficStats& traffic,
           net::ServerRequest& request, net::ResponseWriter& response) {
  if (request.method() != "GET" && request.method() != "HEAD") {
    return writeError(response, 405, providers::ErrInvalidRequest);
  }
  auto file = readAssetQuery(request.query());
  auto found = getAccount(registry, file.accountID);
  if (!found) return writeRefusal(response, found.error());
  auto& a = *found;
  if (file.fileID.empty()) return writeError(response, 400, providers::ErrInvalidRequest);
  auto admitted = proxy.streams.tryEnter();
  // Better a clear refusal now than a connection closed unanswered later.
  if (!admitted) return writeError(response, 503, providers::ErrProviderUnavailable);
  // The player's own client: the shared pool and limits, every hop observed.
  observingTransport observed(proxy.transport, a);
  auto client = proxy.client.withTransport(observed);
  auto fetched = fetch(proxy, client, *a, file, request);
  if (!fetched) return writeRefusal(response, fetched.error());
  // The upstream body is closed when `fetched` goes, whichever way the
  // answer ends; an error closes it first, so no connection waits on the
  // probe or the player.
  auto& upstream = fetched->response;
  if (upstream.status >= 400 && upstream.status != 416) {
    upstream.body->close();
    return writeError(response, upstream.status,
                      refusesTheLink(upstream) ? refusal(*a, request.context())
                                               : providers::statusError(upstream.status));
  }
  if (!relayable(upstream.headers)) {
    upstream.body->close();
    return writeError(response, 502, providers::ErrProviderUnavailable);
  }
  // Players judge a stream by its type, and the proxy URL has no extension
  // to go by. A WebDAV id is the file's path; a Quark or Baidu id names
  // nothing, so there only the path can tell.
  if (upstream.status / 100 == 2) {
    replaceGenericMediaType(upstream.headers, file.path.empty() ? file.fileID : file.path);
  }
  if (aheadAllowed(*a)) proxy.transport.keepSpareBeside(upstream);
  relay({proxy, traffic, client, a, file}, request, response, *fetched);
}

}  // namespace nimbrel

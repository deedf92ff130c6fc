// Files resolved into links: getLink over the account's link cache, the
// credentials a link is handed out with, and the proxy URL the resolve answer
// hands out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/context_mutex.h"
#include "nimbrel/net/context.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/providers/provider.h"
#include "nimbrel/requests.h"

namespace nimbrel {

struct account;
class AccountRegistry;
struct AssetProxy;

// A link ready to hand out, and whether it is a thumbnail's.
struct ResolvedLink {
  providers::Link link;
  bool thumbnail = false;
};

// The link for the request's purpose, file id and path while the cache holds
// it usable, passed through freshLink; nothing otherwise. It calls no drive,
// so it takes none of the account's locks but the cache's own.
[[nodiscard]] std::optional<ResolvedLink> cachedLinkFor(account& a, const fileRequest& request);

// The same link from the cache while usable (looked up again: another request
// may have stored it while this one waited for the account), else from the
// provider (Thumbnail for the purpose "thumbnail", Resolve otherwise), stored
// on success only. Either way it passes through freshLink. The caller holds
// the account's mu for the whole call, so two misses make one drive call.
[[nodiscard]] providers::Result<ResolvedLink> getLink(account& a, const net::Context& ctx,
                                                      const fileRequest& request);

// The link from the cache without waiting for the account, else through
// getLink under the account's mu, which `held` keeps once taken (the answer
// is settled under it). Fails with the context's error when the wait for the
// account ends first.
[[nodiscard]] providers::Result<ResolvedLink> linkFor(account& a, const net::Context& ctx,
                                                      const fileRequest& request,
                                                      std::unique_lock<ContextMutex>& held);

// The link with the provider's current credentials, when the provider keeps
// any; the link itself is left as it is. Calls the provider, which guards
// what it reads with its own lock: never call it with the cache's lock held.
[[nodiscard]] providers::Link freshLink(account& a, const providers::Link& link);

// baseURL + "/v1/asset?" with account id, file id, path and purpose, in that
// order, form-encoded, all four present even when empty.
[[nodiscard]] std::string proxyURL(std::string_view baseURL, const fileRequest& request);

// POST /v1/files/resolve: the link within `deadline`, the wait for the account
// included. A proxy URL leads to `baseURL` with the bearer of `secret`, and
// `assets` opens a connection to the link for the player about to use it.
void resolve(const AccountRegistry& registry, AssetProxy& assets, std::string_view baseURL,
             std::string_view secret, net::Clock::duration deadline, net::ServerRequest& request,
             net::ResponseWriter& response);

}  // namespace nimbrel

// Files resolved into links: the per-account link cache that /v1/files/resolve
// and the asset proxy share, getLink over it, and the proxy URL the resolve
// answer hands out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nimbrel/context_mutex.h"
#include "nimbrel/net/context.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/net/mutex.h"
#include "nimbrel/providers/provider.h"
#include "nimbrel/requests.h"

namespace nimbrel {

struct account;
class AccountRegistry;
struct AssetProxy;

inline constexpr auto kLinkLifetime = std::chrono::seconds(120);
// A link with this little validity left is not handed out: a player needs
// time to use it.
inline constexpr auto kLinkExpiryMargin = std::chrono::seconds(60);
inline constexpr std::size_t kMaxCachedLinks = 2048;

// The clocks the link cache reads: a monotonic one for an entry's age, the
// wall clock for a link's expiry. Tests give their own.
struct LinkClocks {
  std::function<net::Clock::time_point()> monotonic = [] { return net::Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
};

struct cachedLink {
  providers::Link link;  // as the provider returned it, before any credential refresh
  bool thumbnail = false;
  net::Clock::time_point cached;
};

// Purpose, a zero byte, file id, a zero byte, path: no two requests share a key.
[[nodiscard]] std::string linkKey(std::string_view purpose, std::string_view fileID,
                                  std::string_view path);

// An account's links by key. Bounded without bookkeeping: a store into a full
// map drops the whole map. Guarded by a leaf lock of its own, so that a player
// seeking through a cached link never waits for the account's drive work.
class LinkCache {
 public:
  explicit LinkCache(LinkClocks clocks = {}) : clocks_(std::move(clocks)) {}

  // A copy of the entry under `key` if it was stored less than 120 s ago and
  // its link has no expiry or more than 60 s left; nothing otherwise.
  [[nodiscard]] std::optional<cachedLink> usable(const std::string& key) const;
  // Replaces any entry under `key`, after emptying a map that holds more than
  // 2048 entries.
  void store(std::string key, providers::Link link, bool thumbnail);
  void erase(const std::string& key);
  [[nodiscard]] std::size_t size() const;

 private:
  const LinkClocks clocks_;
  mutable net::Mutex mu_;  // a leaf lock, never held across a call out
  std::unordered_map<std::string, cachedLink> entries_ GUARDED_BY(mu_);
};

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

// The per-account link cache that /v1/files/resolve and the asset proxy
// share: links by purpose, file id and path, for two minutes at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nimbrel/net/context.h"
#include "nimbrel/net/mutex.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel {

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

}  // namespace nimbrel

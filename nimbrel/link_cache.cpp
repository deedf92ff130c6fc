/*
 * Keeps an account's links in a map under one mutex. store stamps each entry with the monotonic
 * clock; usable tests that age and the link's own expiry at lookup. A lookup does not remove an
 * outdated entry, which stays until it is replaced, erased or dropped with the whole map.
 */
#include "nimbrel/link_cache.h"

#include <utility>

namespace nimbrel {

std::string linkKey(std::string_view purpose, std::string_view fileID, std::string_view path) {
  std::string key;
  key.reserve(purpose.size() + fileID.size() + path.size() + 2);
  key.append(purpose).append(1, '\0').append(fileID).append(1, '\0').append(path);
  return key;
}

std::optional<cachedLink> LinkCache::usable(const std::string& key) const {
  auto now = clocks_.monotonic();
  auto wallNow = clocks_.wall();
  net::MutexLock guard(mu_);
  auto entry = entries_.find(key);
  if (entry == entries_.end()) return std::nullopt;
  const auto& found = entry->second;
  if (now - found.cached >= kLinkLifetime) return std::nullopt;
  if (found.link.ExpiresAt && *found.link.ExpiresAt - wallNow <= kLinkExpiryMargin) {
    return std::nullopt;
  }
  return found;
}

void LinkCache::store(std::string key, providers::Link link, bool thumbnail) {
  cachedLink entry{std::move(link), thumbnail, clocks_.monotonic()};
  std::unordered_map<std::string, cachedLink> dropped;  // freed outside the lock
  net::MutexLock guard(mu_);
  // The size is tested before the insert, so the map can reach 2049 entries; the next store
  // empties it and leaves one.
  if (entries_.size() > kMaxCachedLinks) dropped.swap(entries_);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

void LinkCache::erase(const std::string& key) {
  net::MutexLock guard(mu_);
  entries_.erase(key);
}

std::size_t LinkCache::size() const {
  net::MutexLock guard(mu_);
  return entries_.size();
}

}  // namespace nimbrel

#include "nimbrel/links.h"

#include <array>
#include <utility>

#include "nimbrel/net/url_text.h"
#include "nimbrel/server.h"

namespace nimbrel {

namespace {

constexpr auto kResolveDeadline = std::chrono::seconds(60);
constexpr std::string_view kThumbnailPurpose = "thumbnail";

providers::Result<providers::Link> askProvider(providers::Provider& provider,
                                               const net::Context& ctx,
                                               const fileRequest& request) {
  if (request.purpose != kThumbnailPurpose) {
    return provider.Resolve(ctx, request.fileID, request.path);
  }
  auto* thumbnails = providers::capability<providers::ThumbnailCapability>(provider);
  if (!thumbnails) return std::unexpected(providers::ErrThumbnailUnavailable);
  return thumbnails->Thumbnail(ctx, request.fileID, request.path);
}

// RFC 3339 in UTC with whole seconds; a fraction is dropped, not rounded.
std::string expiryText(std::chrono::system_clock::time_point expiresAt) {
  using namespace std::chrono;
  return providers::TimeSeconds(floor<seconds>(expiresAt.time_since_epoch()).count());
}

}  // namespace

std::string linkKey(std::string_view purpose, std::string_view fileID, std::string_view path) {
  std::string key;
  key.reserve(purpose.size() + fileID.size() + path.size() + 2);
  key.append(purpose).append(1, '\0').append(fileID).append(1, '\0').append(path);
  return key;
}

const cachedLink* LinkCache::usable(const std::string& key) const {
  auto entry = entries_.find(key);
  if (entry == entries_.end()) return nullptr;
  const auto& found = entry->second;
  if (clocks_.monotonic() - found.cached >= kLinkLifetime) return nullptr;
  if (found.link.ExpiresAt && *found.link.ExpiresAt - clocks_.wall() <= kLinkExpiryMargin) {
    return nullptr;
  }
  return &found;
}

void LinkCache::store(std::string key, providers::Link link, bool thumbnail) {
  if (entries_.size() > kMaxCachedLinks) entries_ = {};
  entries_.insert_or_assign(std::move(key),
                            cachedLink{std::move(link), thumbnail, clocks_.monotonic()});
}

void LinkCache::erase(const std::string& key) {
  entries_.erase(key);
}

providers::Result<ResolvedLink> getLink(account& a, const net::Context& ctx,
                                        const fileRequest& request) {
  auto key = linkKey(request.purpose, request.fileID, request.path);
  if (const auto* cached = a.links.usable(key)) {
    return ResolvedLink{freshLink(a, cached->link), cached->thumbnail};
  }
  auto link = askProvider(*a.provider, ctx, request);
  if (!link) return std::unexpected(std::move(link.error()));
  bool thumbnail = request.purpose == kThumbnailPurpose;
  ResolvedLink resolved{freshLink(a, *link), thumbnail};
  a.links.store(std::move(key), std::move(*link), thumbnail);
  return resolved;
}

providers::Link freshLink(account& a, const providers::Link& link) {
  auto* refresher = providers::capability<providers::RefreshLinkCredentialsCapability>(*a.provider);
  return refresher ? refresher->RefreshLinkCredentials(link) : link;
}

std::string proxyURL(std::string_view baseURL, const fileRequest& request) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> query = {{
      {"account_id", request.accountID},
      {"file_id", request.fileID},
      {"path", request.path},
      {"purpose", request.purpose},
  }};
  return std::string(baseURL) + "/v1/asset?" + net::formQuery(query);
}

void resolve(server& s, net::ServerRequest& request, net::ResponseWriter& response) {
  fileRequest file;
  if (!decode(response, request, file)) return;
  if (file.fileID.empty()) {
    writeError(response, 400, providers::ErrInvalidRequest);
    return;
  }
  auto resolving = getAccount(s, response, file.accountID);
  if (!resolving) return;
  // What the link does not decide is settled before the account is locked.
  Members answer;
  if (!file.direct) {
    answer["url"] = proxyURL(s.baseURL, file);
    answer["headers"] = std::map<std::string, std::string>{{"Authorization", "Bearer " + s.secret}};
  }
  auto ctx = request.context().withTimeout(kResolveDeadline);
  auto lock = lockAccount(response, *resolving, ctx);
  if (!lock) return;

  auto resolved = getLink(*resolving, ctx, file);
  if (!resolved) {
    writeAccountError(response, 422, resolved.error(), *resolving, lock);
    return;
  }
  auto& link = resolved->link;
  answer["thumbnail_available"] = resolved->thumbnail;
  if (link.ExpiresAt) answer["expires_at"] = expiryText(*link.ExpiresAt);
  if (file.direct) {
    answer["url"] = std::move(link.URL);
    answer["headers"] = std::move(link.Headers);
  }
  writeAccountJSON(response, 200, std::move(answer), *resolving, lock);
}

}  // namespace nimbrel

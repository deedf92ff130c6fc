/*
 * Finds the link for a file, from the account's cache if it can and from the provider otherwise,
 * and answers resolve requests with it. linkFor tries the cache without the account's lock, then
 * locks the account and hands over to getLink, which tries again before asking the provider. Links
 * are cached as the provider gave them, and freshLink is applied to each one on its way out.
 */
#include "nimbrel/links.h"

#include <array>
#include <utility>

#include "nimbrel/account_registry.h"
#include "nimbrel/asset.h"
#include "nimbrel/envelope.h"
#include "nimbrel/net/http_date.h"
#include "nimbrel/net/url_text.h"

namespace nimbrel {

namespace {

constexpr std::string_view kThumbnailPurpose = "thumbnail";

providers::Result<providers::Link> askProvider(providers::Provider& provider,
                                               const net::Context& ctx,
                                               const fileRequest& request) {
  // Any purpose other than exactly "thumbnail", an empty one included, asks for the file itself.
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
  return net::TimeSeconds(floor<seconds>(expiresAt.time_since_epoch()).count());
}

}  // namespace

std::optional<ResolvedLink> cachedLinkFor(account& a, const fileRequest& request) {
  auto cached = a.links.usable(linkKey(request.purpose, request.fileID, request.path));
  if (!cached) return std::nullopt;
  return ResolvedLink{freshLink(a, cached->link), cached->thumbnail};
}

// Takes no account lock itself; linkFor calls it with the lock held.
providers::Result<ResolvedLink> getLink(account& a, const net::Context& ctx,
                                        const fileRequest& request) {
  // Another request may have stored this link while linkFor waited for the lock; without a second
  // look both would ask the drive.
  if (auto cached = cachedLinkFor(a, request)) return std::move(*cached);
  auto key = linkKey(request.purpose, request.fileID, request.path);
  auto link = askProvider(*a.provider, ctx, request);
  // A failure is not cached, so the next request asks the provider again.
  if (!link) return std::unexpected(std::move(link.error()));
  bool thumbnail = request.purpose == kThumbnailPurpose;
  // Built before the store below, which moves the link away.
  ResolvedLink resolved{freshLink(a, *link), thumbnail};
  a.links.store(std::move(key), std::move(*link), thumbnail);
  return resolved;
}

// On a cache hit or a failed wait, held stays as the caller passed it. Otherwise it owns the
// account's lock on return, even when getLink fails, and the caller decides when to let go.
providers::Result<ResolvedLink> linkFor(account& a, const net::Context& ctx,
                                        const fileRequest& request,
                                        std::unique_lock<ContextMutex>& held) {
  if (auto cached = cachedLinkFor(a, request)) return std::move(*cached);
  auto locked = lockAccount(a, ctx);
  if (!locked) return std::unexpected(locked.error());
  held = std::move(*locked);
  return getLink(a, ctx, request);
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

void resolve(const AccountRegistry& registry, AssetProxy& assets, std::string_view baseURL,
             std::string_view secret, net::Clock::duration deadline, net::ServerRequest& request,
             net::ResponseWriter& response) {
  auto file = decode<fileRequest>(request);
  if (!file) return writeRefusal(response, file.error());
  // Refused before the account is looked up, so an empty file id gets 400 even with an unknown
  // account.
  if (file->fileID.empty()) return writeError(response, 400, providers::ErrInvalidRequest);
  auto found = getAccount(registry, file->accountID);
  if (!found) return writeRefusal(response, found.error());
  auto& resolving = **found;
  // What the link does not decide is settled before the account is locked.
  Members answer;
  // Only a proxied answer carries the engine's own bearer secret; a direct one gets the link's URL
  // and headers further down.
  if (!file->direct) {
    answer["url"] = proxyURL(baseURL, *file);
    answer["headers"] =
        std::map<std::string, std::string>{{"Authorization", "Bearer " + std::string(secret)}};
  }
  // One deadline covers both the wait for the account's lock and the provider's call, since
  // linkFor passes this context to each.
  auto ctx = request.context().withTimeout(deadline);
  // Stays empty when the link comes from the cache, and is handed to the answer writers in either
  // case.
  AccountLock lock;
  auto resolved = linkFor(resolving, ctx, *file, lock);
  if (!resolved) return writeAccountError(response, 422, resolved.error(), resolving, lock);
  auto& link = resolved->link;
  answer["thumbnail_available"] = resolved->thumbnail;
  if (link.ExpiresAt) answer["expires_at"] = expiryText(*link.ExpiresAt);
  // Moving the URL and headers out leaves the link unusable, so connectAhead, which needs it
  // whole, runs only in the other branch. It is called before the answer is written, and with the
  // account still locked if the link did not come from linkFor's first look at the cache.
  if (file->direct) {
    answer["url"] = std::move(link.URL);
    answer["headers"] = std::move(link.Headers);
  } else {
    connectAhead(assets, resolving, link, "GET");
  }
  writeAccountJSON(response, 200, std::move(answer), resolving, lock);
}

}  // namespace nimbrel

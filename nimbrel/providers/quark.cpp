#include "nimbrel/providers/quark.h"

#include <boost/url.hpp>

#include "nimbrel/net/ascii.h"
#include "nimbrel/net/cookie.h"
#include "nimbrel/net/json_writer.h"
#include "nimbrel/net/mutex.h"
#include "nimbrel/net/url_text.h"
#include "nimbrel/providers/drive_settings.h"
#include "nimbrel/providers/page_window.h"
#include "nimbrel/providers/quark_answers.h"

namespace nimbrel::providers {

namespace {

// Sent as "_size" and also used to recognise the last page, so both uses must agree. With
// kMaxPages it bounds a listing at 100 * 10000 = 1000000 items.
constexpr std::size_t kPageSize = 100;
constexpr int kMaxPages = 10000;
// Both lifetimes are counted from the moment the Link is built; no expiry is read from the drive's
// answer.
constexpr auto kDownloadLinkLifetime = std::chrono::minutes(20);
constexpr auto kPreviewLinkLifetime = std::chrono::minutes(10);

// What every answer says about itself, beside the HTTP status.
struct QuarkEnvelope {
  std::int64_t status = 0;  // the drive's own, in the manner of HTTP
  std::int64_t code = 0;    // 0 for success
  std::string message;
};

}  // namespace
}  // namespace nimbrel::providers

namespace nimbrel::net {

using namespace nimbrel::providers;

template <>
struct JsonFields<QuarkEnvelope> {
  static constexpr auto fields = std::tuple{jsonField("status", &QuarkEnvelope::status),
                                            jsonField("code", &QuarkEnvelope::code),
                                            jsonField("message", &QuarkEnvelope::message)};
};

}  // namespace nimbrel::net

namespace nimbrel::providers {

namespace {

// How the drive refuses a listing page past the first 10,000 items of a
// folder. Shown as the drive error it is, except on a page after the first,
// where it means the folder is too large to list.
const ErrorRef ErrPastTheListingWall = newQuarkError(15020);

bool pastTheListingWall(const QuarkEnvelope& envelope) {
  return envelope.code == 15020 && envelope.message.find("61004") != std::string::npos;
}

// The API host (lower case, no port) and the API path with one "/" at its end.
std::pair<std::string, std::string> hostAndPrefix(std::string_view apiBase) {
  auto url = boost::urls::parse_uri(apiBase);
  if (!url) return {};
  std::string_view path = url->encoded_path();
  if (path.ends_with('/')) path.remove_suffix(1);
  return {net::toLowerAscii(url->encoded_host()), std::string(path) + '/'};
}

// Name to value as a Cookie header carries them; of a repeated name the
// later pair counts.
using CookieValues = std::map<std::string, std::string, std::less<>>;

CookieValues cookieValues(std::string_view header) {
  CookieValues values;
  for (auto& [name, value] : net::parseCookieHeader(header)) {
    values.insert_or_assign(std::move(name), std::move(value));
  }
  return values;
}

// Empty when absent.
std::string_view valueOf(const CookieValues& values, std::string_view name) {
  auto found = values.find(name);
  return found == values.end() ? std::string_view{} : std::string_view(found->second);
}

// The errors the drive's answer stands for, first match wins; nothing when it
// is a success.
std::optional<ErrorRef> answerError(int httpStatus, const Result<boost::json::value>& answer) {
  if (httpStatus == 401) return ErrAuthenticationExpired;
  if (httpStatus == 429) return ErrRateLimited;
  if (httpStatus == 504) return ErrNetworkTimeout;
  if (httpStatus >= 500) return ErrProviderUnavailable;
  QuarkEnvelope envelope;
  if (!answer || !net::bindJson(*answer, envelope)) return ErrProviderUnavailable;
  if (envelope.status == 401 || envelope.code == 31001 || envelope.code == 31004) {
    return ErrAuthenticationExpired;
  }
  if (envelope.status == 429) return ErrRateLimited;
  if (httpStatus == 403 || envelope.status == 403) return ErrAccessDenied;
  if (envelope.status >= 400 || envelope.code != 0 || httpStatus < 200 || httpStatus > 299) {
    return pastTheListingWall(envelope) ? ErrPastTheListingWall : newQuarkError(envelope.code);
  }
  return std::nullopt;
}

// Binds an answer that answerError has already accepted. A shape that does not fit is reported as
// the drive being unavailable, not as an empty result.
template <net::JsonRecord Record>
Result<Record> bound(const boost::json::value& answer) {
  Record record;
  if (!net::bindJson(answer, record)) return std::unexpected(ErrProviderUnavailable);
  return record;
}

// Whether the answer's "data" is there and not null: an absent or null
// "data" is a failure, an empty one is not.
bool hasData(const boost::json::value& answer) {
  const auto* data = answerMember(answer, "data");
  return data && !data->is_null();
}

// The login cookie goes with links to the hosts the drive names, but never
// in the clear.
bool carriesTheLogin(std::string_view url) {
  return net::equalsIgnoringCase(url.substr(0, 6), "https:");
}

}  // namespace

QuarkSettings builtinQuarkSettings() {
  return {.apiBase = std::string(builtin::kQuarkAPIBase),
          .webOrigin = std::string(builtin::kQuarkWebOrigin),
          .cookieDomain = std::string(builtin::kQuarkCookieDomain)};
}

// Rebuilds the string piece by piece: "a=1; b=2; a=3" with a set to 9 becomes "b=2; a=9", so
// repeated pairs of that name collapse into one.
std::string updateCookie(std::string_view cookie, std::string_view name, std::string_view value) {
  std::string updated;
  auto append = [&updated](std::string_view part) {
    if (!updated.empty()) updated += "; ";
    updated += part;
  };
  while (!cookie.empty()) {
    auto semicolon = cookie.find(';');
    auto part = net::trimmed(cookie.substr(0, semicolon));
    cookie =
        semicolon == std::string_view::npos ? std::string_view{} : cookie.substr(semicolon + 1);
    // The length test keeps part[name.size()] in range, and the "=" test keeps a longer name:
    // setting "a" leaves "ab=1" alone.
    bool renewed = part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=';
    if (!part.empty() && !renewed) append(part);
  }
  append(std::string(name) + '=' + std::string(value));
  return updated;
}

// The host and prefix are read from settings_, not from the moved-from parameter. This relies on
// settings_ being declared before them in the class, since members are initialised in declaration
// order.
Quark::Quark(std::string cookie, QuarkSettings settings, const net::Client& http)
    : settings_(std::move(settings)),
      apiHost_(hostAndPrefix(settings_.apiBase).first),
      apiPrefix_(hostAndPrefix(settings_.apiBase).second),
      cookieDomain_(net::toLowerAscii(settings_.cookieDomain)),
      http_(http),
      cookie_(std::move(cookie)) {}

std::string Quark::Credential() {
  net::ReaderLock lock(mu_);
  return cookie_;
}

std::string Quark::apiURL(std::string_view path, Query query) const {
  query.insert_or_assign("pr", "ucpro");
  query.insert_or_assign("fr", "pc");
  return settings_.apiBase + std::string(path) + '?' + net::formQuery(query);
}

Result<boost::json::value> Quark::request(const Context& ctx, std::string_view path,
                                          std::string_view method, Query query,
                                          const std::optional<std::string>& body) {
  net::MutexLock serial(requestMu_);
  return exchange(ctx, apiURL(path, std::move(query)), method, body);
}

Result<boost::json::value> Quark::exchange(const Context& ctx, const std::string& url,
                                           std::string_view method,
                                           const std::optional<std::string>& body) {
  // Another page in flight may have renewed the cookie since this one was
  // sent; that renewal, too, earns the one repeat.
  auto sent = Credential();
  auto answer = requestOnce(ctx, url, method, body, sent);
  // The refusal itself may have carried a renewed cookie; one more try with it.
  if (answer || !answer.error().is(ErrAuthenticationExpired) || ctx.err()) return answer;
  auto renewed = Credential();
  if (renewed == sent) return answer;
  return requestOnce(ctx, url, method, body, renewed);
}

// One exchange without a retry. The caller must not hold mu_, because ObserveResponse locks it for
// writing and the mutex is not recursive.
Result<boost::json::value> Quark::requestOnce(const Context& ctx, const std::string& url,
                                              std::string_view method,
                                              const std::optional<std::string>& body,
                                              const std::string& cookie) {
  if (!ValidURL(url)) return std::unexpected(ErrInvalidRequest);
  net::Request request;
  request.method = std::string(method);
  request.url = url;
  request.headers.set("Cookie", cookie);
  request.headers.set("Accept", "application/json, text/plain, */*");
  request.headers.set("Referer", settings_.webOrigin);
  request.headers.set("User-Agent", std::string(kQuarkUserAgent));
  // An empty body counts as none, so no Content-Type is sent with it.
  if (body && !body->empty()) {
    request.headers.set("Content-Type", "application/json");
    request.body = *body;
  }

  auto response = http_.send(ctx, std::move(request));
  if (!response) return std::unexpected(sendFailure(ctx, response.error()));
  // Must come before the error return below: request looks for the renewed cookie only after this
  // function has reported the refusal.
  ObserveResponse(*response);
  auto answer = readJsonAnswer(*response->body);
  response->body->close();
  // An unreadable body is turned into an error here, so the answer returned below always holds a
  // value.
  if (auto error = answerError(response->status, answer)) return std::unexpected(*error);
  return answer;
}

void Quark::ObserveResponse(const net::Response& response) {
  // Most answers, the proxied downloads above all, renew nothing.
  auto setCookies = response.headers.values("Set-Cookie");
  if (setCookies.empty()) return;
  auto url = boost::urls::parse_uri(response.request.url);
  if (!url) return;
  auto host = net::toLowerAscii(url->encoded_host());
  if (host.empty()) return;
  bool fromDrive = host == apiHost_ || (net::equalsIgnoringCase(url->scheme(), "https") &&
                                        net::hostWithinDomain(host, cookieDomain_));
  if (!fromDrive) return;

  std::string sentHeader;
  for (auto value : response.request.headers.values("Cookie")) {
    if (!sentHeader.empty()) sentHeader += "; ";
    sentHeader += value;
  }
  auto sent = cookieValues(sentHeader);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();

  net::WriterLock lock(mu_);
  auto current = cookieValues(cookie_);
  for (auto header : setCookies) {
    auto cookie = net::parseSetCookie(header);
    if (!cookie || !takesUp(*cookie, host, now)) continue;
    // An answer to an older request must not undo a renewal already taken up.
    auto currentValue = valueOf(current, cookie->name);
    if (currentValue != valueOf(sent, cookie->name) && currentValue != cookie->value) continue;
    cookie_ = updateCookie(cookie_, cookie->name, cookie->value);
  }
}

bool Quark::takesUp(const net::SetCookie& cookie, std::string_view host, std::int64_t now) const {
  // Deletions are never taken up: the login must not lose a pair.
  if (cookie.name.empty() || cookie.value.empty() || (cookie.maxAge && *cookie.maxAge <= 0) ||
      (cookie.expires && *cookie.expires < now)) {
    return false;
  }
  // The credential reaches the host in JSON, which holds only UTF-8: a cookie
  // of other bytes would be stored other than it is sent.
  if (!net::isValidUtf8(cookie.name) || !net::isValidUtf8(cookie.value)) return false;
  const auto& domain = cookie.domain;
  // A Domain that does not cover the answering host is not one that host may set, so the cookie is
  // ignored.
  if (!domain.empty() && !net::hostWithinDomain(host, domain)) return false;
  // A download host's own cookies are its business; only cookies for the
  // whole drive domain reach the API host.
  std::string_view effective = domain.empty() ? host : std::string_view(domain);
  // Without a Domain the cookie belongs to the answering host alone, so it passes only from the
  // API host. With one, it must name the API host or the whole cookie domain, and that domain must
  // contain the API host.
  if (effective != apiHost_ &&
      !(effective == cookieDomain_ && net::hostWithinDomain(apiHost_, cookieDomain_))) {
    return false;
  }
  // The path must cover the API path at a segment boundary. With a prefix of "/1/clouddrive/",
  // "/1" becomes "/1/" and passes, while "/1/cloud" becomes "/1/cloud/" and does not.
  std::string_view path = cookie.path;
  if (path.empty() || path == "/" || path == apiPrefix_) return true;
  if (path.ends_with('/')) path.remove_suffix(1);
  return apiPrefix_.starts_with(std::string(path) + '/');
}

Link Quark::RefreshLinkCredentials(const Link& link) {
  // A link built without the cookie stays without it, so a plain http link does not gain the login
  // here.
  if (!link.Headers.contains("Cookie")) return link;
  Link refreshed = link;
  refreshed.Headers["Cookie"] = Credential();
  return refreshed;
}

std::map<std::string, std::string> Quark::linkHeaders(std::string_view url) {
  std::map<std::string, std::string> headers = {{"Referer", settings_.webOrigin},
                                                {"User-Agent", std::string(kQuarkUserAgent)}};
  if (carriesTheLogin(url)) headers.emplace("Cookie", Credential());
  return headers;
}

std::string Quark::thumbnail(std::string_view fileID) {
  net::ReaderLock lock(mu_);
  auto found = thumbnails_.find(fileID);
  return found == thumbnails_.end() ? std::string() : found->second;
}

void Quark::setThumbnail(std::string_view fileID, std::string url) {
  net::WriterLock lock(mu_);
  thumbnails_.insert_or_assign(std::string(fileID), std::move(url));
}

void Quark::Invalidate(std::string_view fileID, std::string_view purpose) {
  if (purpose != "thumbnail") return;
  net::WriterLock lock(mu_);
  if (auto found = thumbnails_.find(fileID); found != thumbnails_.end()) thumbnails_.erase(found);
}

struct Quark::ListingPage {
  QuarkListing listed;
};

Result<Quark::ListingPage> Quark::listingPage(const Context& ctx, Query query, int page) {
  query.insert_or_assign("_page", std::to_string(page));
  auto answer = exchange(ctx, apiURL("/file/sort", std::move(query)), "GET", std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  if (!hasData(*answer)) return std::unexpected(ErrProviderUnavailable);
  auto listed = bound<QuarkListing>(*answer);
  if (!listed) return std::unexpected(listed.error());
  return ListingPage{std::move(*listed)};
}

namespace {

// A page ends the folder when it is short (items without an id count) or
// reaches the total the drive reports.
bool endsFolder(const QuarkListing& listed, int page) {
  auto total = listed.metadata.total;
  return listed.data.list.size() < kPageSize ||
         (total > 0 && page * static_cast<std::int64_t>(kPageSize) >= total);
}

// The last page a folder of `total` items fills, 0 when the drive did not say.
int lastPageOf(std::int64_t total) {
  if (total <= 0) return 0;
  constexpr auto pageSize = static_cast<std::int64_t>(kPageSize);
  auto pages = (total + pageSize - 1) / pageSize;
  return static_cast<int>(std::min<std::int64_t>(pages, kMaxPages));
}

}  // namespace

bool Quark::appendPage(ListingPage page, int number, std::vector<Entry>& entries) {
  bool ends = endsFolder(page.listed, number);
  for (auto& file : page.listed.data.list) {
    if (file.ID.empty()) continue;
    if (ValidURL(file.Thumbnail)) setThumbnail(file.ID, file.Thumbnail);
    entries.push_back(entryOf(std::move(file)));
  }
  return !ends;
}

Result<std::vector<Entry>> Quark::List(const Context& ctx, std::string_view folderID,
                                       std::string_view) {
  const Query query = {
      {"pdir_fid", folderID.empty() ? "0" : std::string(folderID)},
      {"_size", std::to_string(kPageSize)},
      {"_fetch_total", "1"},
      {"fetch_all_file", "1"},
      {"fetch_risk_file_name", "1"},
  };
  // A listing is one operation: its pages go out together, other requests
  // wait for its end.
  net::MutexLock serial(requestMu_);
  std::vector<Entry> entries;
  auto first = listingPage(ctx, query, 1);
  if (!first) return std::unexpected(first.error());
  auto lastPage = lastPageOf(first->listed.metadata.total);
  if (!appendPage(std::move(*first), 1, entries)) return entries;

  // Without a total only a short page tells the end, so pages asked ahead
  // could all lie past it: they are asked one after another.
  using Fetched = Result<ListingPage>;
  std::optional<PageWindow<Fetched>> ahead;
  if (lastPage >= 2 && settings_.pagesInFlight > 1) {
    ahead.emplace(
        ctx, PagePlan{.first = 2, .last = lastPage, .width = settings_.pagesInFlight},
        [this, &query](const Context& pageCtx, int page) {
          return listingPage(pageCtx, query, page);
        },
        [](const Fetched& fetched, int page) {
          return !fetched || endsFolder(fetched->listed, page);
        });
  }
  for (int page = 2; page <= kMaxPages; ++page) {
    auto fetched = ahead ? ahead->take(page) : std::nullopt;
    // The burst may be what the drive found too frequent: this page and all
    // after it are asked alone, and only a refusal then fails the listing.
    if (fetched && !*fetched && fetched->error().is(ErrRateLimited)) {
      ahead->finish();
      fetched.reset();
    }
    if (!fetched) fetched = listingPage(ctx, query, page);
    if (!*fetched) {
      if (fetched->error().is(ErrPastTheListingWall)) return std::unexpected(newFolderTooLarge());
      return std::unexpected(fetched->error());
    }
    if (!appendPage(std::move(**fetched), page, entries)) return entries;
  }
  return std::unexpected(newFolderTooLarge());
}

Result<Quark::Download> Quark::download(const Context& ctx, std::string_view fileID) {
  if (fileID.empty()) return std::unexpected(ErrInvalidRequest);
  // Builds {"fids":["<id>"]}; the writer escapes the id as a JSON string. One id is asked for, so
  // only the first item of the answer is read.
  std::string body;
  net::JsonWriter json(body);
  json.beginObject();
  json.key("fids");
  json.beginArray();
  json.string(fileID);
  json.endArray();
  json.endObject();

  auto answer = request(ctx, "/file/download", "POST", {}, body);
  if (!answer) return std::unexpected(answer.error());
  auto downloads = bound<QuarkDownloads>(*answer);
  if (!downloads) return std::unexpected(downloads.error());
  if (downloads->data.empty() || !ValidURL(downloads->data.front().DownloadURL)) {
    return std::unexpected(ErrNotFound);
  }
  auto& first = downloads->data.front();
  Download found;
  if (ValidURL(first.Thumbnail)) {
    found.preview = std::move(first.Thumbnail);
    setThumbnail(fileID, found.preview);
  }
  // Built before the URL is moved into the Link, since the headers depend on its scheme.
  auto headers = linkHeaders(first.DownloadURL);
  found.file = Link{.URL = std::move(first.DownloadURL),
                    .Headers = std::move(headers),
                    .ExpiresAt = std::chrono::system_clock::now() + kDownloadLinkLifetime};
  return found;
}

Result<Link> Quark::Resolve(const Context& ctx, std::string_view fileID, std::string_view) {
  auto found = download(ctx, fileID);
  if (!found) return std::unexpected(found.error());
  // The move is written out because a member of a local is not moved implicitly on return.
  return std::move(found->file);
}

Result<Link> Quark::Thumbnail(const Context& ctx, std::string_view fileID, std::string_view) {
  // An empty string, meaning nothing cached, fails ValidURL and leads to the download request
  // below.
  if (auto cached = thumbnail(fileID); ValidURL(cached)) {
    auto headers = linkHeaders(cached);
    return Link{.URL = std::move(cached),
                .Headers = std::move(headers),
                .ExpiresAt = std::chrono::system_clock::now() + kPreviewLinkLifetime};
  }
  // The preview named by this very answer: the cache may lose it meanwhile
  // to a refused preview link of another request.
  auto found = download(ctx, fileID);
  if (!found) return std::unexpected(found.error());
  if (found->preview.empty()) return std::unexpected(ErrThumbnailUnavailable);
  // The preview may lie on another scheme than the download it came with.
  Link preview = std::move(found->file);
  preview.Headers = linkHeaders(found->preview);
  preview.URL = std::move(found->preview);
  return preview;
}

QuarkConnection NewQuark(const Context& ctx, std::string_view credential,
                         const QuarkSettings& settings, const net::Client& http) {
  auto cookie = trimmedWhiteSpace(credential);
  // A control byte such as a line break cannot stand in a Cookie header, so the string is refused
  // before a client exists.
  if (cookie.empty() || cookie.find('=') == std::string_view::npos || hasControlByte(cookie)) {
    return {.error = ErrInvalidRequest};
  }
  // Created before the check so that a cookie renewed during it is kept in the client, even when
  // the check fails.
  QuarkConnection connection{.client =
                                 std::make_unique<Quark>(std::string(cookie), settings, http)};
  // Goes through request, so this check gets the same single retry as other calls.
  auto answer = connection.client->request(
      ctx, "/file/sort", "GET", {{"pdir_fid", "0"}, {"_size", "1"}, {"_page", "1"}}, std::nullopt);
  if (!answer) {
    connection.error = answer.error();
  } else if (!hasData(*answer)) {
    connection.error = ErrProviderUnavailable;
  }
  return connection;
}

}  // namespace nimbrel::providers

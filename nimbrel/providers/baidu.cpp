#include "nimbrel/providers/baidu.h"

#include <boost/url.hpp>
#include <charconv>
#include <cstdint>
#include <optional>

#include "nimbrel/net/ascii.h"
#include "nimbrel/net/json_writer.h"
#include "nimbrel/net/mutex.h"
#include "nimbrel/net/url_text.h"
#include "nimbrel/providers/baidu_answers.h"
#include "nimbrel/providers/drive_settings.h"
#include "nimbrel/providers/page_window.h"

namespace nimbrel::providers {

namespace {

using namespace std::chrono_literals;

// Both the page length asked for and the length List compares each page with. If the two differed,
// a full page could look short and end the listing early.
constexpr std::int64_t kPageSize = 1000;
// Bounds List to 1,000 requests of 1,000 items. A folder of exactly this size counts as too large
// as well, because its last page is still full.
constexpr std::int64_t kMostListed = 1'000'000;

// Bound to every API answer first, so that an error number is noticed before the answer is read as
// the record the caller wants.
struct ErrnoAnswer {
  std::int64_t Errno = 0;
};

// The name to show for the account; learnName prefers NetdiskName and falls back to BaiduName.
struct UserInfo {
  std::string NetdiskName;
  std::string BaiduName;
};

// Thumbnail tries these in the order URL3, URL2, URL1 and takes the first valid one.
struct PreviewURLs {
  std::string URL3;
  std::string URL2;
  std::string URL1;
};

struct PreviewMeta {
  PreviewURLs Thumbs;
};

// Serves both ways of renewing, the relay and the OAuth endpoint. An empty Error means that none
// was reported.
struct RenewalAnswer {
  std::string AccessToken;
  std::string RefreshToken;
  std::string Error;
};

}  // namespace
}  // namespace nimbrel::providers

namespace nimbrel::net {

// These specializations have to stand in the namespace of the JsonFields template and before the
// first bindJson call that needs them. That is why the unnamed namespace is closed above and
// opened again below.
template <>
struct JsonFields<providers::ErrnoAnswer> {
  static constexpr auto fields = std::tuple{jsonField("errno", &providers::ErrnoAnswer::Errno)};
};

template <>
struct JsonFields<providers::UserInfo> {
  static constexpr auto fields = std::tuple{
      jsonField("netdisk_name", &providers::UserInfo::NetdiskName),
      jsonField("baidu_name", &providers::UserInfo::BaiduName),
  };
};

template <>
struct JsonFields<providers::PreviewURLs> {
  static constexpr auto fields = std::tuple{
      jsonField("url3", &providers::PreviewURLs::URL3),
      jsonField("url2", &providers::PreviewURLs::URL2),
      jsonField("url1", &providers::PreviewURLs::URL1),
  };
};

template <>
struct JsonFields<providers::PreviewMeta> {
  static constexpr auto fields = std::tuple{jsonField("thumbs", &providers::PreviewMeta::Thumbs)};
};

template <>
struct JsonFields<providers::RenewalAnswer> {
  static constexpr auto fields = std::tuple{
      jsonField("access_token", &providers::RenewalAnswer::AccessToken),
      jsonField("refresh_token", &providers::RenewalAnswer::RefreshToken),
      jsonField("error", &providers::RenewalAnswer::Error),
  };
};

}  // namespace nimbrel::net

namespace nimbrel::providers {

namespace {

// `url` must not have a query of its own, since the "?" is added without looking. The map puts the
// members in ascending order of their names.
std::string withQuery(std::string_view url, const std::map<std::string, std::string>& query) {
  return std::string(url) + '?' + net::formQuery(query);
}

std::string hostOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // The host comes without its port. Text that does not parse gives an empty string instead of a
  // failure.
  return parsed ? std::string(parsed->host_address()) : std::string();
}

// The credential's JSON form, or a bare refresh token.
Result<BaiduCredential> parseCredential(std::string_view text) {
  text = trimmedWhiteSpace(text);
  BaiduCredential credential;
  // The first character alone decides the form. Text that starts with a brace but is not valid
  // JSON is refused, and is not tried as a bare token.
  if (text.starts_with('{')) {
    auto value = net::parseJson(text, net::TrailingData::whitespaceOnly);
    if (!value || !net::bindJson(*value, credential)) return std::unexpected(ErrInvalidRequest);
  } else {
    credential.RefreshToken = std::string(text);
  }
  // One token of the two is enough. With only a refresh token, NewBaidu renews before its first
  // request; with only an access token, the login works until the drive refuses it.
  bool noToken = credential.AccessToken.empty() && credential.RefreshToken.empty();
  // True when just one of the two is set: an ID without a secret compares false with true. Having
  // neither is allowed, and refresh then goes through the relay.
  bool halfAClient = credential.ClientID.empty() != credential.ClientSecret.empty();
  // A pasted control byte is no part of any token, only a copying accident.
  bool controlBytes =
      hasControlByte(credential.AccessToken) || hasControlByte(credential.RefreshToken) ||
      hasControlByte(credential.ClientID) || hasControlByte(credential.ClientSecret);
  if (noToken || halfAClient || controlBytes) return std::unexpected(ErrInvalidRequest);
  return credential;
}

// Renewal errors that mean the refresh token itself is spent or wrong.
bool refusedGrant(std::string_view error) {
  return error == "invalid_grant" || error == "invalid_token" || error == "expired_token" ||
         error == "invalid_refresh_token";
}

// The error numbers that make getAnswer renew the tokens and ask again. Zero and the two numbers
// for a missing file are handled before this test, and a number not named here ends the call.
bool tokenRefused(std::int64_t errorNumber) {
  return errorNumber == -6 || errorNumber == 111 || errorNumber == 20016 || errorNumber == 20017;
}

// A user key that is absent or the number 0 identifies no user; one of any
// other value, null included, does not say so.
bool namesNobody(const boost::json::value* userKey) {
  // The type is tested first because to_number throws for a value that is not a number. The string
  // "0" therefore does not count as nobody, while 0 and 0.0 do.
  return !userKey || (userKey->is_number() && userKey->to_number<double>() == 0);
}

bool isFileNumber(std::string_view id) {
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), number);
  // The whole text has to be one unsigned 64-bit number: "12a", "-1", "1,2" and an overflowing
  // value all fail. fileMetas pastes the ID into a list unescaped, so callers check it here first.
  return !id.empty() && error == std::errc{} && end == id.data() + id.size();
}

// The members that download and preview requests have in common; the caller adds "dlink" or
// "thumb". The file number goes in as a list of one, so "42" becomes "[42]".
std::map<std::string, std::string> fileMetas(std::string_view fileID) {
  return {{"extra", "1"}, {"fsids", "[" + std::string(fileID) + "]"}, {"method", "filemetas"}};
}

}  // namespace

const BaiduSettings& builtinBaiduSettings() {
  // Built on the first call and kept until the program ends, so the returned reference stays good.
  // The download user agent is the host name of the API address.
  static const BaiduSettings settings{
      .api = std::string(builtin::kBaiduAPIBase),
      .oauthTokenURL = std::string(builtin::kBaiduOAuthTokenURL),
      .onlineAPI = std::string(builtin::kBaiduRenewRelay),
      .downloadUserAgent = hostOf(builtin::kBaiduAPIBase),
  };
  return settings;
}

Baidu::Baidu(BaiduCredential credential, const BaiduSettings& settings, const net::Client& http,
             const net::Client& downloads)
    : credential_(std::make_shared<const BaiduCredential>(std::move(credential))),
      settings_(settings),
      http_(http),
      unfollowed_(downloads.withoutRedirects()) {}

std::string Baidu::Credential() {
  return net::toJson(*credential());
}

std::shared_ptr<const BaiduCredential> Baidu::credential() const {
  net::MutexLock guard(tokensMu_);
  return credential_;
}

Result<void> Baidu::refresh(const Context& ctx) {
  auto current = credential();
  const auto& token = current->RefreshToken;
  if (token.empty()) return std::unexpected(ErrAuthenticationExpired);
  // A build shipped without a relay cannot renew such a login, and asking a
  // host that does not exist would tell the user to check their network.
  if (current->ClientID.empty() && settings_.onlineAPI == builtin::kBaiduRenewRelayPlaceholder) {
    return std::unexpected(ErrProviderUnavailable);
  }
  auto url = current->ClientID.empty()
                 ? withQuery(settings_.onlineAPI, {{"driver_txt", "baiduyun_go"},
                                                   {"refresh_ui", token},
                                                   {"server_use", "true"}})
                 : withQuery(settings_.oauthTokenURL, {{"client_id", current->ClientID},
                                                       {"client_secret", current->ClientSecret},
                                                       {"grant_type", "refresh_token"},
                                                       {"refresh_token", token}});
  auto answer = doJSONAnyStatus(http_, ctx, "GET", url, {}, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  RenewalAnswer renewal;
  bool readable = net::bindJson(answer->value, renewal).has_value();
  // The OAuth endpoint refuses a spent refresh token with a 400: only its
  // body tells that the user has to connect again.
  if (readable && refusedGrant(renewal.Error)) return std::unexpected(ErrAuthenticationExpired);
  auto status = answer->reply.status;
  if (status < 200 || status > 299) return std::unexpected(statusError(status));
  if (!readable || !renewal.Error.empty() || renewal.AccessToken.empty() ||
      renewal.RefreshToken.empty()) {
    return std::unexpected(ErrProviderUnavailable);
  }
  auto renewed = std::make_shared<const BaiduCredential>(BaiduCredential{
      .AccessToken = std::move(renewal.AccessToken),
      .RefreshToken = std::move(renewal.RefreshToken),
      .ClientID = current->ClientID,
      .ClientSecret = current->ClientSecret,
  });
  net::MutexLock guard(tokensMu_);
  credential_.swap(renewed);  // the old pair is freed after the lock is let go
  return {};
}

Result<std::optional<boost::json::value>> Baidu::answerOnce(const Context& ctx,
                                                            const std::string& url,
                                                            Query query) const {
  query.insert_or_assign("access_token", credential()->AccessToken);
  auto answer = DoJSON(http_, ctx, "GET", withQuery(url, query), {}, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  ErrnoAnswer status;
  if (!net::bindJson(answer->value, status)) return std::unexpected(ErrProviderUnavailable);
  if (status.Errno == 0) return std::move(answer->value);
  if (status.Errno == -9 || status.Errno == 12) return std::unexpected(ErrNotFound);
  if (tokenRefused(status.Errno)) return std::nullopt;
  return std::unexpected(newBaiduError(status.Errno));
}

Result<boost::json::value> Baidu::getAnswer(const Context& ctx, std::string_view apiPath,
                                            Query query) {
  auto url = settings_.api + std::string(apiPath);
  auto answer = answerOnce(ctx, url, query);
  if (answer && !*answer) {
    // A refresh token is often good for one use: one renewal per call, and a
    // token refused right after it is a login to make again.
    if (auto renewal = refresh(ctx); !renewal) return std::unexpected(renewal.error());
    answer = answerOnce(ctx, url, std::move(query));
  }
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto& accepted = *answer;
  if (!accepted) return std::unexpected(ErrAuthenticationExpired);  // refused after a renewal
  return std::move(*accepted);
}

template <net::JsonRecord Answer>
Result<Answer> Baidu::get(const Context& ctx, std::string_view apiPath, Query query) {
  auto answer = getAnswer(ctx, apiPath, std::move(query));
  if (!answer) return std::unexpected(answer.error());
  Answer decoded;
  // Binds the same JSON value a second time, now as the wanted record; getAnswer returns it only
  // when its error number is 0.
  if (!net::bindJson(*answer, decoded)) return std::unexpected(ErrProviderUnavailable);
  return decoded;
}

Result<void> Baidu::learnName(const Context& ctx) {
  // Uses getAnswer instead of get because the raw value is needed below: the user key is not part
  // of UserInfo.
  auto answer = getAnswer(ctx, "/xpan/nas", {{"method", "uinfo"}});
  if (!answer) return std::unexpected(answer.error());
  UserInfo info;
  if (!net::bindJson(*answer, info)) return std::unexpected(ErrProviderUnavailable);
  if (!info.NetdiskName.empty()) {
    name_ = std::move(info.NetdiskName);
  } else if (!info.BaiduName.empty()) {
    // An account with a user key but neither name is still a good login, and name_ stays as it
    // was. Only an answer that has no name and no user key counts as an expired login.
    name_ = std::move(info.BaiduName);
  } else if (namesNobody(answerMember(*answer, "uk"))) {
    return std::unexpected(ErrAuthenticationExpired);
  }
  return {};
}

namespace {

constexpr int kMostPages = static_cast<int>(kMostListed / kPageSize);

using ListingPage = BaiduListing;

// A page asked ahead, or why not; `askAgain` when it must be asked again
// alone: after a refused token, whose renewal must not race other pages in
// flight, or a refusal as too frequent, which the burst may have caused.
struct PageAhead {
  Result<ListingPage> listed;
  bool askAgain = false;
};

// Skipped items count too: only a short page ends the folder.
bool endsFolder(const ListingPage& listed) {
  return std::ssize(listed.List) < kPageSize;
}

std::map<std::string, std::string> withStart(std::map<std::string, std::string> query, int page) {
  query.insert_or_assign("start", std::to_string(std::int64_t{page} * kPageSize));
  return query;
}

}  // namespace

Result<std::vector<Entry>> Baidu::List(const Context& ctx, std::string_view folderID,
                                       std::string_view path) {
  std::string_view folder = !path.empty() ? path : !folderID.empty() ? folderID : "/";
  const Query query = {{"dir", std::string(folder)},
                       {"limit", std::to_string(kPageSize)},
                       {"method", "list"},
                       {"order", "name"},
                       {"web", "web"}};
  auto fetchAhead = [this, &query](const Context& pageCtx, int page) {
    auto answer = answerOnce(pageCtx, settings_.api + "/xpan/file", withStart(query, page));
    if (!answer) {
      return PageAhead{std::unexpected(answer.error()), answer.error().is(ErrRateLimited)};
    }
    if (!*answer) return PageAhead{std::unexpected(ErrAuthenticationExpired), true};
    ListingPage listed;
    if (!net::bindJson(**answer, listed)) return PageAhead{std::unexpected(ErrProviderUnavailable)};
    return PageAhead{std::move(listed)};
  };
  auto stopsAsking = [](const PageAhead& ahead, int) {
    return ahead.askAgain || !ahead.listed || endsFolder(*ahead.listed);
  };

  // The drive tells no total: a page asked ahead may lie past the end, and
  // is cancelled then.
  std::optional<PageWindow<PageAhead>> ahead;
  std::vector<Entry> entries;
  for (int page = 0; page < kMostPages; ++page) {
    auto asked = ahead ? ahead->take(page) : std::nullopt;
    if (asked && asked->askAgain) {
      ahead->finish();
      asked.reset();
    }
    auto listed = asked ? std::move(asked->listed)
                        : get<ListingPage>(ctx, "/xpan/file", withStart(query, page));
    if (!listed) return std::unexpected(listed.error());
    bool ends = endsFolder(*listed);
    for (auto& file : listed->List) {
      if (file.ID != 0) entries.push_back(entryOf(std::move(file)));
    }
    if (ends) return entries;
    if (page == 0 && settings_.pagesAhead > 0) {
      ahead.emplace(ctx,
                    PagePlan{.first = 1,
                             .last = kMostPages - 1,
                             .width = 1 + settings_.pagesAhead,
                             .unfinished = PagePlan::Unfinished::cancelled},
                    fetchAhead, stopsAsking);
    }
  }
  return std::unexpected(newFolderTooLarge());
}

// Asks for the download link with HEAD and returns the address it leads to, following one redirect
// at most. The file itself is not fetched.
Result<std::string> Baidu::landing(const Context& ctx, const std::string& download) const {
  net::Request request;
  request.method = "HEAD";
  request.url = download;
  // The same user agent that link() hands out with the address, so the probe and the later
  // download present themselves alike.
  request.headers.set("User-Agent", settings_.downloadUserAgent);
  auto response = unfollowed_.send(ctx, std::move(request));
  if (!response) return std::unexpected(ErrProviderUnavailable);
  if (response->body) response->body->close();

  auto status = response->status;
  if (status >= 200 && status <= 299) return download;
  if (status == 401 || status == 403) return std::unexpected(ErrAuthenticationExpired);
  if (status < 300 || status > 399) return std::unexpected(ErrProviderUnavailable);
  auto location = response->headers.get("Location");
  // A status in the 300s without a Location names no other address, so the link is returned as it
  // is.
  if (!location) return download;
  auto target = net::resolveReference(download, *location);
  if (!target || !ValidURL(target->buffer())) return std::unexpected(ErrProviderUnavailable);
  return std::string(target->buffer());
}

// Whoever opens the address has to send the header along with it. The lifetime is chosen by the
// caller and counted from now; it is not read from the drive's answer.
Link Baidu::link(std::string url, std::chrono::minutes lifetime) const {
  return Link{.URL = std::move(url),
              .Headers = {{"User-Agent", settings_.downloadUserAgent}},
              .ExpiresAt = std::chrono::system_clock::now() + lifetime};
}

Result<Link> Baidu::Resolve(const Context& ctx, std::string_view fileID, std::string_view) {
  if (!isFileNumber(fileID)) return std::unexpected(ErrInvalidRequest);
  auto query = fileMetas(fileID);
  query.emplace("dlink", "1");
  auto metas = get<BaiduDownloads>(ctx, "/xpan/multimedia", std::move(query));
  if (!metas) return std::unexpected(metas.error());
  if (metas->List.empty()) return std::unexpected(ErrNotFound);
  auto download = withAccessToken(metas->List.front().Dlink, credential()->AccessToken);
  if (!download) return std::unexpected(ErrNotFound);
  auto target = landing(ctx, *download);
  if (!target) return std::unexpected(target.error());
  return link(std::move(*target), 60min);
}

Result<Link> Baidu::Thumbnail(const Context& ctx, std::string_view fileID, std::string_view) {
  if (!isFileNumber(fileID)) return std::unexpected(ErrInvalidRequest);
  auto query = fileMetas(fileID);
  query.emplace("thumb", "1");
  auto metas = get<BaiduList<PreviewMeta>>(ctx, "/xpan/multimedia", std::move(query));
  if (!metas) return std::unexpected(metas.error());
  if (!metas->List.empty()) {
    const auto& thumbs = metas->List.front().Thumbs;
    for (const auto* url : {&thumbs.URL3, &thumbs.URL2, &thumbs.URL1}) {
      if (ValidURL(*url)) return link(*url, 10min);
    }
  }
  return std::unexpected(ErrThumbnailUnavailable);
}

Result<std::unique_ptr<Baidu>> NewBaidu(const Context& ctx, std::string_view credential,
                                        const BaiduSettings& settings, const net::Client& http,
                                        const net::Client* downloads) {
  auto parsed = parseCredential(credential);
  if (!parsed) return std::unexpected(parsed.error());
  std::unique_ptr<Baidu> client(
      new Baidu(std::move(*parsed), settings, http, downloads ? *downloads : http));
  if (client->credential()->AccessToken.empty()) {
    if (auto renewal = client->refresh(ctx); !renewal) return std::unexpected(renewal.error());
  }
  if (auto named = client->learnName(ctx); !named) return std::unexpected(named.error());
  return client;
}

}  // namespace nimbrel::providers

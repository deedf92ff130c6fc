// The drive client for the Quark cloud drive. It signs in with the cookie
// string of a web login and keeps that string fresh from the Set-Cookie
// answers of its own requests and of the downloads the engine proxies.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/net/cookie.h"
#include "nimbrel/net/mutex.h"
#include "nimbrel/providers/drive_http.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel::providers {

// Where the drive lives. Fixed for a program's life; tests point it at a fake.
struct QuarkSettings {
  std::string apiBase;       // https, the API host and "/1/clouddrive"
  std::string webOrigin;     // https and the web host, sent as Referer
  std::string cookieDomain;  // the domain the API, web and download hosts lie under
  // Listing pages asked at once once the first page has told the folder's
  // size; 1 asks them one after another.
  int pagesInFlight = 8;
};

// The values this build was configured with.
[[nodiscard]] QuarkSettings builtinQuarkSettings();

// What the drive is told it is talking to, with every request and link.
inline constexpr std::string_view kQuarkUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "quark-cloud-drive/2.5.20 Chrome/100.0.4896.160 Electron/18.3.5.4-b478491100 "
    "Safari/537.36 Channel/pckk_other_ch";

// The cookie string with `name` set to `value`: that pair moves to the end,
// every other pair keeps its place and text, empty pieces are dropped.
[[nodiscard]] std::string updateCookie(std::string_view cookie, std::string_view name,
                                       std::string_view value);

class Quark;

struct QuarkConnection {
  std::unique_ptr<Quark> client;  // none when the credential is malformed
  std::optional<Failure> error;   // why connecting failed, with or without a client
};

// Connects with a cookie string, white space at its ends trimmed: refuses a
// malformed one (empty, without "=", with a control byte) with
// ErrInvalidRequest and no client, else lists one item of the root to check
// the login. When that fails the client comes back with the error, as the
// failed exchange may already have renewed the cookie.
[[nodiscard]] QuarkConnection NewQuark(const Context& ctx, std::string_view credential,
                                       const QuarkSettings& settings = builtinQuarkSettings(),
                                       const net::Client& http = providerHTTPClient());

// Every operation may be called from any thread. Drive operations go out one
// at a time (a listing's pages may be in flight together); Credential,
// ObserveResponse and the preview cache never wait for one.
class Quark final : public Provider,
                    public ThumbnailCapability,
                    public ObserveResponseCapability,
                    public RefreshLinkCredentialsCapability,
                    public InvalidateCapability {
 public:
  // `http` must outlive the client. Checks nothing and asks the drive nothing;
  // NewQuark does both.
  Quark(std::string cookie, QuarkSettings settings, const net::Client& http);

  // The cookie string as it now stands, renewals included.
  [[nodiscard]] std::string Credential() override;
  // All children of a folder ("" is the root), 100 per drive request, at
  // most 10000 requests, in the drive's order. Once the first page has told
  // the folder's size, the pages up to it are asked several at a time; a
  // burst the drive refuses as too frequent is asked again one at a time. A
  // page the drive refuses because the folder is past what it pages through
  // is "folder_too_large".
  [[nodiscard]] Result<std::vector<Entry>> List(const Context& ctx, std::string_view folderID,
                                                std::string_view path) override;
  [[nodiscard]] std::string Name() override { return "夸克网盘"; }
  // A download link valid for 20 minutes that carries the cookie, unless the
  // drive named a plain http URL.
  [[nodiscard]] Result<Link> Resolve(const Context& ctx, std::string_view fileID,
                                     std::string_view path) override;
  [[nodiscard]] std::string Root() override { return "0"; }

  // From the preview cache without a request when a listing or download gave
  // a preview URL (10 minutes), else through Resolve (its 20 minutes).
  [[nodiscard]] Result<Link> Thumbnail(const Context& ctx, std::string_view fileID,
                                       std::string_view path) override;
  // Takes up renewed cookies from an answer of the drive's API host, or of a
  // download host when they are set for the whole cookie domain. Never
  // removes a pair, and never lets an answer to an older request overwrite a
  // renewal already taken up.
  void ObserveResponse(const net::Response& response) override;
  [[nodiscard]] Link RefreshLinkCredentials(const Link& link) override;
  // A refused preview link ("thumbnail") drops the cached preview URL.
  void Invalidate(std::string_view fileID, std::string_view purpose) override;

 private:
  friend QuarkConnection NewQuark(const Context&, std::string_view, const QuarkSettings&,
                                  const net::Client&);

  using Query = std::map<std::string, std::string>;

  // One drive request, repeated once when it was refused for the login and a
  // renewed cookie has arrived meanwhile. Gives the answer's JSON on success.
  [[nodiscard]] Result<boost::json::value> request(const Context& ctx, std::string_view path,
                                                   std::string_view method, Query query,
                                                   const std::optional<std::string>& body);
  // request() without taking requestMu_: the caller holds it, or works for
  // one that does (the pages of a listing in flight together).
  [[nodiscard]] Result<boost::json::value> exchange(const Context& ctx, const std::string& url,
                                                    std::string_view method,
                                                    const std::optional<std::string>& body);
  [[nodiscard]] Result<boost::json::value> requestOnce(const Context& ctx, const std::string& url,
                                                       std::string_view method,
                                                       const std::optional<std::string>& body,
                                                       const std::string& cookie);
  [[nodiscard]] std::string apiURL(std::string_view path, Query query) const;
  // One page of a listing; the caller holds requestMu_ or works for one that
  // does.
  struct ListingPage;
  [[nodiscard]] Result<ListingPage> listingPage(const Context& ctx, Query query, int page);
  // Appends a page's entries and caches its previews, in the page's order;
  // false when the page ends the folder.
  bool appendPage(ListingPage page, int number, std::vector<Entry>& entries);
  // Whether ObserveResponse takes up a cookie set by an answer from `host`.
  [[nodiscard]] bool takesUp(const net::SetCookie& cookie, std::string_view host,
                             std::int64_t now) const;
  // A file's download link and the preview URL its answer named (empty when
  // none was valid); an empty id is invalid. The preview is also cached for
  // later lookups.
  struct Download {
    Link file;
    std::string preview;
  };
  [[nodiscard]] Result<Download> download(const Context& ctx, std::string_view fileID);
  // The headers of a link to `url`.
  [[nodiscard]] std::map<std::string, std::string> linkHeaders(std::string_view url);
  [[nodiscard]] std::string thumbnail(std::string_view fileID);
  void setThumbnail(std::string_view fileID, std::string url);

  const QuarkSettings settings_;
  const std::string apiHost_;       // lower case, without port
  const std::string apiPrefix_;     // the API path ending in one "/"
  const std::string cookieDomain_;  // lower case
  const net::Client& http_;

  // Held for the whole of each drive request, retry included, and of each
  // listing, all its pages included. Taken before mu_.
  net::Mutex requestMu_;
  // Never held while waiting for requestMu_ or during an exchange.
  net::SharedMutex mu_;
  std::string cookie_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> thumbnails_ GUARDED_BY(mu_);  // id -> URL
};

}  // namespace nimbrel::providers

// The Baidu Netdisk drive client: folders listed by path through the drive's
// API with an OAuth access token, renewed only when the drive refuses it;
// files resolved by number into a followed download link, and previews.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/net/mutex.h"
#include "nimbrel/providers/drive_http.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel::providers {

// The endpoints the client talks to. Tests point them at local fakes.
struct BaiduSettings {
  std::string api;            // drive API base, ".../rest/2.0"
  std::string oauthTokenURL;  // the OAuth token endpoint, used with the user's own client id
  // The token-renewal relay, used without a client id. The build's
  // placeholder (builtin::kBaiduRenewRelayPlaceholder) means there is none.
  std::string onlineAPI;
  std::string downloadUserAgent;
  // Listing pages asked ahead of the one awaited once the first page is full;
  // 0 asks them one after another.
  int pagesAhead = 1;
};

// The endpoints this build was configured with; the download user agent is
// the host of the API base.
[[nodiscard]] const BaiduSettings& builtinBaiduSettings();

// The credential string's JSON form, written in this member order with empty
// members left out. The tokens are secrets: the access token goes only into
// the query of API requests and download links, the refresh token only into
// renewal requests.
struct BaiduCredential {
  std::string AccessToken;
  std::string RefreshToken;
  std::string ClientID;  // the user's own application; empty means the relay renews
  std::string ClientSecret;
};

// The engine calls one operation at a time per account; only Credential may
// run beside one (an account answer that called no drive), while a renewal
// replaces the token pair in the middle of any operation. So the pair is one
// immutable value that a renewal swaps whole: whoever reads it sees both
// tokens of one pair, never the access token of one and the refresh token of
// another.
class Baidu final : public Provider, public ThumbnailCapability {
 public:
  // The JSON form of the current tokens; changes when a renewal succeeds.
  [[nodiscard]] std::string Credential() override;
  // Lists `path`, else `folderID`, else "/", 1000 items a page. A folder
  // whose page at item 1,000,000 is still full is "folder_too_large". Once
  // the first page is full the next is asked ahead, so a large folder takes
  // about one round trip per two pages, and one page past its end is asked
  // and cancelled.
  [[nodiscard]] Result<std::vector<Entry>> List(const Context& ctx, std::string_view folderID,
                                                std::string_view path) override;
  [[nodiscard]] std::string Name() override { return name_; }
  // The drive's download link for the file number `fileID`, followed once
  // without redirects to its final URL; good for an hour. `path` is unused.
  [[nodiscard]] Result<Link> Resolve(const Context& ctx, std::string_view fileID,
                                     std::string_view path) override;
  [[nodiscard]] std::string Root() override { return "/"; }
  // The largest valid preview URL of the file number `fileID`; good for ten
  // minutes. `path` is unused.
  [[nodiscard]] Result<Link> Thumbnail(const Context& ctx, std::string_view fileID,
                                       std::string_view path) override;

 private:
  friend Result<std::unique_ptr<Baidu>> NewBaidu(const Context&, std::string_view,
                                                 const BaiduSettings&, const net::Client&,
                                                 const net::Client*);
  using Query = std::map<std::string, std::string>;

  Baidu(BaiduCredential credential, const BaiduSettings& settings, const net::Client& http,
        const net::Client& downloads);

  // The tokens as they now stand, as one value a renewal cannot change.
  [[nodiscard]] std::shared_ptr<const BaiduCredential> credential() const;
  // Obtains a new token pair; a failure keeps the old one.
  [[nodiscard]] Result<void> refresh(const Context& ctx);
  // One API request with the access token in its query, renewing the token
  // once when the drive refuses it. The answer of a success ("errno" 0).
  [[nodiscard]] Result<boost::json::value> getAnswer(const Context& ctx, std::string_view apiPath,
                                                     Query query);
  // One API request with the current access token, never renewing it, so
  // that several may be in flight at once: the answer of a success, or
  // nothing when the drive refused the token.
  [[nodiscard]] Result<std::optional<boost::json::value>> answerOnce(const Context& ctx,
                                                                     const std::string& url,
                                                                     Query query) const;
  template <net::JsonRecord Answer>
  [[nodiscard]] Result<Answer> get(const Context& ctx, std::string_view apiPath, Query query);
  // The user's name from the user info. An answer naming nobody is a login
  // the drive no longer honours.
  [[nodiscard]] Result<void> learnName(const Context& ctx);
  // Where one HEAD of the download link lands, redirects not followed.
  [[nodiscard]] Result<std::string> landing(const Context& ctx, const std::string& download) const;
  [[nodiscard]] Link link(std::string url, std::chrono::minutes lifetime) const;

  // Guards the pointer credential_, not what it points to, which never
  // changes: held only to copy it or to swap in a renewed one. A leaf lock.
  mutable net::Mutex tokensMu_;
  // Never null; swapped by refresh().
  std::shared_ptr<const BaiduCredential> credential_ GUARDED_BY(tokensMu_);
  BaiduSettings settings_;
  net::Client http_;
  net::Client unfollowed_;  // the downloads' client, returning redirects as answers
  std::string name_ = "百度网盘";
};

// Connects with a credential string: the JSON form of BaiduCredential, or a
// bare refresh token, white space at its ends trimmed; a control byte in a
// token is ErrInvalidRequest. Renews first when there is no access token,
// then asks for the user info, so a bad credential fails here. The HEAD that
// follows a download link goes through `downloads` when given (the client
// whose connections carry the file's bytes afterwards), else through `http`.
// The transports under both must outlive the client.
[[nodiscard]] Result<std::unique_ptr<Baidu>> NewBaidu(
    const Context& ctx, std::string_view credential,
    const BaiduSettings& settings = builtinBaiduSettings(),
    const net::Client& http = providerHTTPClient(), const net::Client* downloads = nullptr);

}  // namespace nimbrel::providers

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::BaiduCredential> {
  using BaiduCredential = nimbrel::providers::BaiduCredential;
  static constexpr auto fields = std::tuple{
      jsonField("access_token", &BaiduCredential::AccessToken, omitEmpty),
      jsonField("refresh_token", &BaiduCredential::RefreshToken, omitEmpty),
      jsonField("client_id", &BaiduCredential::ClientID, omitEmpty),
      jsonField("client_secret", &BaiduCredential::ClientSecret, omitEmpty),
  };
};

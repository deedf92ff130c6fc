// The contract between the engine and the drive clients: the Provider
// interface and its optional capabilities, the records they exchange, the
// errors they report, and the machinery the clients share.
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrel/net/client.h"
#include "nimbrel/net/context.h"
#include "nimbrel/net/json_reader.h"

namespace nimbrel::providers {

using net::Context;

// What the user is shown of any failure: a stable code and a sentence.
struct Error {
  std::string Code;
  std::string Message;

  [[nodiscard]] const std::string& text() const { return Message; }
};

// Errors travel by pointer so the fixed ones keep their identity.
using ErrorRef = std::shared_ptr<const Error>;

extern const ErrorRef ErrAuthenticationExpired;
extern const ErrorRef ErrProviderUnavailable;
extern const ErrorRef ErrInvalidRequest;
extern const ErrorRef ErrNotFound;
extern const ErrorRef ErrThumbnailUnavailable;
extern const ErrorRef ErrSecureConnectionFailed;
extern const ErrorRef ErrNetworkUnavailable;
extern const ErrorRef ErrNetworkTimeout;
extern const ErrorRef ErrAccessDenied;
extern const ErrorRef ErrRateLimited;

// Errors built at the time of failure, new values each time.
[[nodiscard]] ErrorRef NewBaiduError(std::int64_t errorNumber);
[[nodiscard]] ErrorRef NewQuarkError(std::int64_t code);
[[nodiscard]] ErrorRef NewFolderTooLarge();

// A failure of a provider operation: an Error, or the end of the caller's
// context (cancelled or past its deadline).
class Failure {
 public:
  Failure(ErrorRef error) : cause_(std::move(error)) {}  // NOLINT: errors convert freely
  Failure(net::ContextError error) : cause_(error) {}    // NOLINT

  // The Error this failure is, or null.
  [[nodiscard]] const ErrorRef* error() const { return std::get_if<ErrorRef>(&cause_); }
  [[nodiscard]] std::optional<net::ContextError> contextError() const;
  // True when this failure is that very Error (identity, not equal text).
  [[nodiscard]] bool is(const ErrorRef& error) const;

 private:
  std::variant<ErrorRef, net::ContextError> cause_;
};

template <class T>
using Result = std::expected<T, Failure>;

// A file or folder of a listing, written to the host in this member order.
struct Entry {
  std::string ID;
  std::string Name;
  bool IsDirectory = false;
  std::int64_t Size = 0;
  std::string Modified;
  std::string Created;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  double Duration = 0;
  std::string Thumbnail;
};

// A fetchable resource and the headers its fetch needs.
struct Link {
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;  // none: no known expiry
};

// A drive client. The engine serialises the operations that call the drive
// (List, Resolve, Thumbnail, Invalidate) on one client: it holds the account's
// lock. Credential, ObserveResponse and RefreshLinkCredentials call no drive
// and may run beside any operation, on any thread: what they read or write,
// a client guards with a lock of its own.
class Provider {
 public:
  virtual ~Provider() = default;

  // The credential in the form the constructor accepts; it may change as the
  // drive renews it. Empty for drives that have none.
  [[nodiscard]] virtual std::string Credential() = 0;
  [[nodiscard]] virtual Result<std::vector<Entry>> List(const Context& ctx,
                                                        std::string_view folderID,
                                                        std::string_view path) = 0;
  [[nodiscard]] virtual std::string Name() = 0;
  [[nodiscard]] virtual Result<Link> Resolve(const Context& ctx, std::string_view fileID,
                                             std::string_view path) = 0;
  [[nodiscard]] virtual std::string Root() = 0;
};

// Optional capabilities: a client offers one by also deriving from it; the
// engine asks with capability<T>(provider) before using it.
class ThumbnailCapability {
 public:
  virtual ~ThumbnailCapability() = default;
  // The drive having no preview is the error ErrThumbnailUnavailable.
  [[nodiscard]] virtual Result<Link> Thumbnail(const Context& ctx, std::string_view fileID,
                                               std::string_view path) = 0;
};

class ObserveResponseCapability {
 public:
  virtual ~ObserveResponseCapability() = default;
  // Sees every response the asset proxy receives for the account, from any
  // host; must ignore those not meant for it.
  virtual void ObserveResponse(const net::Response& response) = 0;
};

class RefreshLinkCredentialsCapability {
 public:
  virtual ~RefreshLinkCredentialsCapability() = default;
  // A copy of the link carrying the client's current credentials.
  [[nodiscard]] virtual Link RefreshLinkCredentials(const Link& link) = 0;
};

class InvalidateCapability {
 public:
  virtual ~InvalidateCapability() = default;
  // A link for this file and purpose was refused: forget what led to it.
  virtual void Invalidate(std::string_view fileID, std::string_view purpose) = 0;
};

template <class Capability>
[[nodiscard]] Capability* capability(Provider& provider) {
  return dynamic_cast<Capability*>(&provider);
}

// True for an absolute http or https URL with a host and no user information,
// read as escapeUnsafeURIBytes writes it: a link holding spaces, brackets or
// UTF-8 is valid, and whoever fetches it sends it escaped that way. A control
// byte makes any text invalid, as no escaping makes a line break harmless
// where the link goes unescaped (to the host, say).
[[nodiscard]] bool ValidURL(std::string_view url);

// The URL ValidURL judged, escaped as it read it; nothing when it is invalid.
[[nodiscard]] std::optional<boost::urls::url> parseValidURL(std::string_view url);

// True when `text` holds a byte below 0x20 or the byte 0x7F.
[[nodiscard]] bool hasControlByte(std::string_view text);

// Without the white space at its ends, Unicode's included: a credential
// copied from a web page brings no-break and ideographic spaces along.
[[nodiscard]] std::string_view trimmedWhiteSpace(std::string_view text);

// The provider error for a failure of the HTTP client (no response at all).
// The context's cancellation passes through unchanged.
[[nodiscard]] Failure TransportError(const net::Failure& failure);

// A drive request that got no response: the context's own end when it has
// ended, ErrInvalidRequest for a request that cannot be sent as it stands (a
// header that would break its line), else what TransportError makes of it.
[[nodiscard]] Failure sendFailure(const Context& ctx, const net::Failure& failure);

// The first JSON value of a drive's answer, from at most the first
// kMaxDriveAnswerBytes of `body` (anything after it is ignored). Any failure,
// a body cut short by the end of the caller's context too, is
// ErrProviderUnavailable: once an answer has come, its status decides, and the
// context's own error stands only for no answer at all.
[[nodiscard]] Result<boost::json::value> readJsonAnswer(net::Body& body);

// The member of a drive's answer that binding reads for `name`: the last one
// so named in any letter case; null when there is none. Binding cannot tell
// an absent member from a null one, and a few answers differ by just that.
[[nodiscard]] const boost::json::value* answerMember(const boost::json::value& answer,
                                                     std::string_view name);

// The Error to show for any failure.
[[nodiscard]] ErrorRef SafeError(const Failure& failure);

// Seconds since 1970 as YYYY-MM-DDTHH:MM:SSZ; zero and negative give the epoch.
[[nodiscard]] std::string TimeSeconds(std::int64_t seconds);

// The error of a drive answer's status outside 200 to 299.
[[nodiscard]] ErrorRef statusError(int status);

// The one HTTP client all drive requests go through: 30 s per request,
// covering connection, redirects and body.
[[nodiscard]] const net::Client& providerHTTPClient();

inline constexpr std::size_t kMaxDriveAnswerBytes = 24 * 1024 * 1024;

struct JsonReply {
  int status = 0;
  net::Headers headers;
};

// A drive's JSON answer. The value keeps the memory it was parsed into, so
// moving it on costs nothing, while assigning it to a value of other memory
// would copy the whole tree.
struct JsonAnswer {
  JsonReply reply;
  boost::json::value value;
};

// One JSON request to a drive through `http`: a 2xx answer's first JSON value,
// within the first 24 MiB (anything after it is ignored). Any other status is
// its statusError, the body unread.
[[nodiscard]] Result<JsonAnswer> DoJSON(const net::Client& http, const Context& ctx,
                                        std::string_view method, std::string_view url,
                                        const std::map<std::string, std::string>& headers,
                                        const std::optional<std::string>& body);

// The same, with the answer bound to `destination`.
template <net::JsonRecord Record>
[[nodiscard]] Result<JsonReply> DoJSON(const net::Client& http, const Context& ctx,
                                       std::string_view method, std::string_view url,
                                       const std::map<std::string, std::string>& headers,
                                       const std::optional<std::string>& body,
                                       Record& destination) {
  auto answer = DoJSON(http, ctx, method, url, headers, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!net::bindJson(answer->value, destination)) return std::unexpected(ErrProviderUnavailable);
  return std::move(answer->reply);
}

// The same, but an answer of any status is read, for the endpoints that say
// in the body why they refused (an OAuth token endpoint answers a spent
// refresh token with 400 and {"error":"invalid_grant"}). The value of an
// answer outside 200 to 299 is null when its body holds no JSON; its
// statusError is for the caller to apply.
[[nodiscard]] Result<JsonAnswer> doJSONAnyStatus(const net::Client& http, const Context& ctx,
                                                 std::string_view method, std::string_view url,
                                                 const std::map<std::string, std::string>& headers,
                                                 const std::optional<std::string>& body);

// Both through the shared provider HTTP client.
[[nodiscard]] Result<JsonAnswer> DoJSON(const Context& ctx, std::string_view method,
                                        std::string_view url,
                                        const std::map<std::string, std::string>& headers,
                                        const std::optional<std::string>& body);

template <net::JsonRecord Record>
[[nodiscard]] Result<JsonReply> DoJSON(const Context& ctx, std::string_view method,
                                       std::string_view url,
                                       const std::map<std::string, std::string>& headers,
                                       const std::optional<std::string>& body,
                                       Record& destination) {
  return DoJSON(providerHTTPClient(), ctx, method, url, headers, body, destination);
}

}  // namespace nimbrel::providers

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::Entry> {
  using Entry = nimbrel::providers::Entry;
  static constexpr auto fields = std::tuple{
      jsonField("id", &Entry::ID),
      jsonField("name", &Entry::Name),
      jsonField("is_directory", &Entry::IsDirectory),
      jsonField("size", &Entry::Size),
      jsonField("modified", &Entry::Modified),
      jsonField("created", &Entry::Created, omitEmpty),
      jsonField("width", &Entry::Width, omitEmpty),
      jsonField("height", &Entry::Height, omitEmpty),
      jsonField("duration", &Entry::Duration, omitEmpty),
      jsonField("thumbnail", &Entry::Thumbnail, omitEmpty),
  };
};

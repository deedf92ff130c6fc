// What the drive clients share to talk to their drives: the HTTP client,
// JSON requests and answers, the check of a link the drive names, and the
// reading of the texts drives send (credentials, times). ValidURL and
// DoJSON keep the names the provider contract gives them (and TimeSeconds,
// in net/http_date.h); the helpers beside them are ours.
#pragma once

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/net/client.h"
#include "nimbrel/net/context.h"
#include "nimbrel/net/json_reader.h"
#include "nimbrel/providers/errors.h"

namespace nimbrel::providers {

using net::Context;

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

// The HTTP client the drives are reached through unless a test gives its
// own: 30 s per request, covering connection, redirects and body.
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

}  // namespace nimbrel::providers

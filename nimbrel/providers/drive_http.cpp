/*
 * Sends a drive client's HTTP requests, reads the answers as JSON, and supplies the URL and text
 * checks used on links and credentials. DoJSON and doJSONAnyStatus share one path: the URL is
 * checked, the request is built and sent, a failed send is mapped to a provider error, and then
 * the body is parsed. They differ in how they treat a status outside 200 to 299. The link checks
 * share one parser, whose result may point into a buffer its caller owns.
 */
#include "nimbrel/providers/drive_http.h"

#include <boost/url.hpp>
#include <chrono>

#include "nimbrel/net/ascii.h"
#include "nimbrel/net/curl_transport.h"
#include "nimbrel/net/url_text.h"

namespace nimbrel::providers {

namespace {

// "content-type" -> "Content-Type": each dash-separated word capitalised.
std::string canonicalHeaderName(std::string_view name) {
  // A letter is raised at the start and after each dash and lowered elsewhere, so "X-API-key"
  // becomes "X-Api-Key".
  std::string canonical(name);
  bool upper = true;
  for (auto& c : canonical) {
    c = upper ? net::toUpperAscii(c) : net::toLowerAscii(c);
    upper = c == '-';
  }
  return canonical;
}

// Unicode's White_Space characters, in UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Returns the byte length of one leading space character, 1 to 3, or 0 when there is none, which
// ends the trimming loop.
std::size_t leadingWhiteSpace(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailingWhiteSpace(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

// The URL `url` stands for, parsed as it stands or else from its escaped copy
// kept in `escaped`; nothing when it is no valid link.
std::optional<boost::urls::url_view> parseLink(std::string_view url, std::string& escaped) {
  // Tested on the raw text, before any escaping could turn a control byte into an acceptable
  // sequence.
  if (hasControlByte(url)) return std::nullopt;
  // Links with raw spaces, brackets or UTF-8 are usable: they are sent escaped.
  // One that parses as it stands is checked without the copy.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    // The parsed view points into this string, which is why the caller owns it: it must outlive
    // the returned view, as must `url` when no copy was needed.
    escaped = net::escapeUnsafeURIBytes(url);
    parsed = boost::urls::parse_uri(escaped);
  }
  if (!parsed) return std::nullopt;
  auto scheme = net::toLowerAscii(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || parsed->encoded_host_and_port().empty() ||
      parsed->has_userinfo()) {
    return std::nullopt;
  }
  return *parsed;
}

bool succeeded(int status) {
  return status >= 200 && status <= 299;
}

// A JSON request sent, up to the head of its answer.
Result<net::Response> sendJSONRequest(const net::Client& http, const Context& ctx,
                                      std::string_view method, std::string_view url,
                                      const std::map<std::string, std::string>& headers,
                                      const std::optional<std::string>& body) {
  // The URL goes out as given; the escaped copy made while checking it is not used here.
  if (!ValidURL(url)) return std::unexpected(ErrInvalidRequest);
  net::Request request;
  request.method = std::string(method);
  request.url = std::string(url);
  for (const auto& [name, value] : headers) request.headers.set(canonicalHeaderName(name), value);
  if (body) request.body = *body;

  auto response = http.send(ctx, std::move(request));
  if (!response) return std::unexpected(sendFailure(ctx, response.error()));
  return std::move(*response);
}

}  // namespace

bool ValidURL(std::string_view url) {
  std::string escaped;
  return parseLink(url, escaped).has_value();
}

// Copies the view into a URL that owns its text, since `escaped` ends with this call. The result
// holds the escaped form when the link did not parse as it stood.
std::optional<boost::urls::url> parseValidURL(std::string_view url) {
  std::string escaped;
  auto parsed = parseLink(url, escaped);
  if (!parsed) return std::nullopt;
  return boost::urls::url(*parsed);
}

bool hasControlByte(std::string_view text) {
  // The bytes are taken as unsigned: as a signed char, 0xC3 would be -61 and every UTF-8 letter
  // would count as a control byte.
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// Strips one character per turn, so a space followed by U+00A0 takes two turns, of 1 and 2 bytes.
// The result views the caller's text, and is empty when that is all white space.
std::string_view trimmedWhiteSpace(std::string_view text) {
  while (auto size = leadingWhiteSpace(text)) text.remove_prefix(size);
  while (auto size = trailingWhiteSpace(text)) text.remove_suffix(size);
  return text;
}

Failure sendFailure(const Context& ctx, const net::Failure& failure) {
  // Asked first, so that a request that failed because its context ended reports that ending and
  // not a transport error.
  if (auto ended = ctx.err()) return *ended;
  // A header that would break its line (a pasted credential) is never sent.
  if (failure.kind == net::FailureKind::invalidArgument) return ErrInvalidRequest;
  return TransportError(failure);
}

Result<boost::json::value> readJsonAnswer(net::Body& body) {
  auto text = net::readPrefix(body, kMaxDriveAnswerBytes);
  if (!text) return std::unexpected(ErrProviderUnavailable);
  // Bytes after the first complete JSON value do not make the answer fail.
  auto parsed = net::parseJson(*text, net::TrailingData::ignored);
  if (!parsed) return std::unexpected(ErrProviderUnavailable);
  return std::move(*parsed);
}

const boost::json::value* answerMember(const boost::json::value& answer, std::string_view name) {
  const boost::json::value* found = nullptr;
  if (const auto* object = answer.if_object()) {
    for (const auto& member : *object) {
      // The search runs on after a match, so the last one wins: {"errno":1,"Errno":0} gives 0. The
      // pointer is into `answer`, and a member holding JSON null is still found, unlike an absent
      // one.
      if (net::equalsIgnoringCase(member.key(), name)) found = &member.value();
    }
  }
  return found;
}

const net::Client& providerHTTPClient() {
  // Declared before the client that uses it, so it is destroyed after it.
  static net::CurlTransport transport;
  static const net::Client client(transport,
                                  {.overallLimit = std::chrono::seconds(30), .maxRedirects = 10});
  return client;
}

Result<JsonAnswer> DoJSON(const net::Client& http, const Context& ctx, std::string_view method,
                          std::string_view url, const std::map<std::string, std::string>& headers,
                          const std::optional<std::string>& body) {
  auto response = sendJSONRequest(http, ctx, method, url, headers, body);
  if (!response) return std::unexpected(std::move(response.error()));
  JsonReply reply{response->status, std::move(response->headers)};
  // Decided before the body is read, so an error answer's text is never parsed here.
  if (!succeeded(reply.status)) return std::unexpected(statusError(reply.status));
  auto parsed = readJsonAnswer(*response->body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return JsonAnswer{std::move(reply), std::move(*parsed)};
}

Result<JsonAnswer> doJSONAnyStatus(const net::Client& http, const Context& ctx,
                                   std::string_view method, std::string_view url,
                                   const std::map<std::string, std::string>& headers,
                                   const std::optional<std::string>& body) {
  auto response = sendJSONRequest(http, ctx, method, url, headers, body);
  if (!response) return std::unexpected(std::move(response.error()));
  JsonReply reply{response->status, std::move(response->headers)};
  auto parsed = readJsonAnswer(*response->body);
  // An unreadable body is an error just for a success status. A 502 with an HTML page comes back
  // as an answer with status 502 and a null value, so callers must check the status.
  if (!parsed && succeeded(reply.status)) return std::unexpected(std::move(parsed.error()));
  return JsonAnswer{std::move(reply), parsed ? std::move(*parsed) : boost::json::value()};
}

}  // namespace nimbrel::providers

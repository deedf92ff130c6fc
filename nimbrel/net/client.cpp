#include "nimbrel/net/client.h"

#include <curl/curl.h>

#include <boost/url.hpp>
#include <memory>

#include "nimbrel/net/ascii.h"
#include "nimbrel/net/cookie.h"
#include "nimbrel/net/url_text.h"

namespace nimbrel::net {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Where a URL leads, in lower case, as libcurl reads it: that is where the
// transport connects and what it sends credentials to.
struct Destination {
  std::string scheme;
  std::string host;
};

std::optional<Destination> curlDestination(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlTextDeleter> owned(text);
    return toLowerAscii(text);
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return Destination{std::move(*scheme), std::move(*host)};
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isAddress(std::string_view host) {
  return host.starts_with('[') || boost::urls::parse_ipv4_address(host).has_value();
}

// Credentials follow a redirect only to the host they were meant for, or
// below it: "a.example.org" may see what was sent to "example.org". An
// address has nothing below it.
bool sameOrSubdomain(const std::string& host, const std::string& first) {
  return host == first || (!isAddress(first) && hostWithinDomain(host, first));
}

bool keepsCredentials(const Destination& hop, const std::optional<Destination>& first) {
  if (!first) return false;
  // What was meant for https is never sent in the clear.
  if (first->scheme == "https" && hop.scheme != "https") return false;
  return sameOrSubdomain(hop.host, first->host);
}

// The absolute URL a Location leads to from `base`, without its fragment.
// Its destination is the one both parsers agree on: libcurl connects where it
// reads the host, while the pool and the drives' cookie upkeep read the URL
// here, so a Location read two ways ("http://0x0a.0.0.1/", an address to
// libcurl and a name here; "http://10.0.0.1.evil.example/", an address and a
// path to older releases of Boost.URL) is refused.
std::optional<std::pair<std::string, Destination>> resolveLocation(std::string_view base,
                                                                   std::string_view location) {
  auto resolved = resolveReference(base, location);
  if (!resolved) return std::nullopt;
  auto& target = *resolved;
  target.remove_fragment();
  std::string url(target.buffer());
  auto destination = curlDestination(url);
  if (!destination || destination->host != toLowerAscii(target.encoded_host()) ||
      destination->scheme != toLowerAscii(target.scheme())) {
    return std::nullopt;
  }
  return std::pair{std::move(url), std::move(*destination)};
}

Request nextHop(const Request& first, const std::optional<Destination>& firstDestination,
                const Request& current, int status, std::string url,
                const Destination& destination) {
  Request next;
  next.url = std::move(url);
  next.headers = first.headers;
  bool repeats = status == 307 || status == 308;
  next.method = repeats || current.method == "HEAD" ? current.method : "GET";
  if (repeats) next.body = current.body;
  if (!keepsCredentials(destination, firstDestination)) {
    next.headers.erase("Authorization");
    next.headers.erase("Cookie");
  }
  return next;
}

}  // namespace

Result<Response> Client::send(const Context& ctx, Request request) const {
  // Drive links and pasted addresses may hold raw spaces, brackets or
  // non-ASCII bytes; they are sent as a browser would send them.
  request.url = escapeUnsafeURIBytes(request.url);
  if (!settings_.overallLimit) return follow(ctx, std::move(request));
  auto limited = ctx.withTimeout(*settings_.overallLimit);
  auto response = follow(limited, std::move(request));
  // The limit is the client's own, not the caller's: report it as a timeout
  // unless the caller's context ended too.
  if (!response && response.error().kind == FailureKind::deadlineExceeded && !ctx.err()) {
    return std::unexpected(Failure{FailureKind::timeout, "client time limit reached"});
  }
  return response;
}

Result<Response> Client::follow(const Context& ctx, Request request) const {
  const Request first = request;
  const auto firstDestination = curlDestination(first.url);
  for (int redirects = 0;; ++redirects) {
    auto response = transport_.roundTrip(ctx, request);
    if (!response || !settings_.followRedirects || !isRedirect(response->status)) {
      return response;
    }
    auto location = response->headers.get("Location");
    // An empty Location would lead back to the same URL until the limit.
    if (!location || location->empty()) return response;
    auto target = resolveLocation(request.url, *location);
    if (response->body) response->body->close();
    if (!target) {
      return std::unexpected(Failure{FailureKind::network, "unusable redirect location"});
    }
    if (redirects == settings_.maxRedirects) {
      return std::unexpected(Failure{FailureKind::tooManyRedirects, "stopped after redirects"});
    }
    request = nextHop(first, firstDestination, request, response->status, std::move(target->first),
                      target->second);
  }
}

}  // namespace nimbrel::net

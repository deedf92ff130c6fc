#include "nimbrel/net/client.h"

#include <boost/url.hpp>

#include "nimbrel/net/ascii.h"

namespace nimbrel::net {

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lowerHost(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? toLowerAscii(parsed->encoded_host()) : std::string();
}

// Credentials follow a redirect only to the host they were meant for, or
// below it: "a.example.org" may see what was sent to "example.org".
bool sameOrSubdomain(const std::string& host, const std::string& first) {
  if (host == first) return true;
  return host.size() > first.size() && host.ends_with(first) &&
         host[host.size() - first.size() - 1] == '.';
}

std::optional<std::string> resolveLocation(std::string_view base, std::string_view location) {
  auto baseUrl = boost::urls::parse_uri(base);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!baseUrl || !reference) return std::nullopt;
  boost::urls::url target;
  if (!boost::urls::resolve(*baseUrl, *reference, target)) return std::nullopt;
  target.remove_fragment();
  return std::string(target.buffer());
}

Request nextHop(const Request& first, const Request& current, int status, std::string url) {
  Request next;
  next.url = std::move(url);
  next.headers = first.headers;
  bool repeats = status == 307 || status == 308;
  next.method = repeats || current.method == "HEAD" ? current.method : "GET";
  if (repeats) next.body = current.body;
  if (!sameOrSubdomain(lowerHost(next.url), lowerHost(first.url))) {
    next.headers.erase("Authorization");
    next.headers.erase("Cookie");
  }
  return next;
}

}  // namespace

Result<Response> Client::send(const Context& ctx, Request request) const {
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
  for (int redirects = 0;; ++redirects) {
    auto response = transport_.roundTrip(ctx, request);
    if (!response || !settings_.followRedirects || !isRedirect(response->status)) {
      return response;
    }
    auto location = response->headers.get("Location");
    if (!location) return response;
    auto target = resolveLocation(request.url, *location);
    if (response->body) response->body->close();
    if (!target) {
      return std::unexpected(Failure{FailureKind::network, "unusable redirect location"});
    }
    if (redirects == settings_.maxRedirects) {
      return std::unexpected(Failure{FailureKind::tooManyRedirects, "stopped after redirects"});
    }
    request = nextHop(first, request, response->status, std::move(*target));
  }
}

}  // namespace nimbrel::net

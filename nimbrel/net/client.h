// The HTTP client: redirects and an overall time limit on top of a transport.
#pragma once

#include <optional>

#include "nimbrel/net/transport.h"

namespace nimbrel::net {

struct ClientSettings {
  // Covers every hop and the reading of the final body; none means the
  // caller's context alone bounds the exchange.
  std::optional<Clock::duration> overallLimit;
  int maxRedirects = 10;
  // False returns every redirect answer as the response itself.
  bool followRedirects = true;
};

// Follows redirects itself, so a wrapping transport sees every hop: 301, 302
// and 303 turn into GET (HEAD stays HEAD) without a body, 307 and 308 repeat
// method and body. Each hop repeats the first request's headers, except that
// Authorization and Cookie go only to the first host and its subdomains (an
// address has none), and never over http when the first request was https.
// Hosts are compared as libcurl reads them; a Location that it reads
// differently from the URL parser here fails as unusable. A redirect without
// a Location, or with an empty one, is returned as the response. Bytes a URI
// may not hold (spaces, brackets, non-ASCII) in the request URL and in each
// Location are percent-encoded first. The transport must outlive the client.
class Client {
 public:
  Client(Transport& transport, ClientSettings settings)
      : transport_(transport), settings_(settings) {}

  [[nodiscard]] Result<Response> send(const Context& ctx, Request request) const;

  // The same settings over another transport, such as one that wraps this
  // client's own.
  [[nodiscard]] Client withTransport(Transport& transport) const { return {transport, settings_}; }

  // The same client over the same transport, returning redirects unfollowed.
  [[nodiscard]] Client withoutRedirects() const {
    auto settings = settings_;
    settings.followRedirects = false;
    return {transport_, settings};
  }

 private:
  [[nodiscard]] Result<Response> follow(const Context& ctx, Request request) const;

  Transport& transport_;
  ClientSettings settings_;
};

}  // namespace nimbrel::net

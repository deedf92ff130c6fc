#include "nimbrel/providers/webdav.h"

#include <boost/url.hpp>

#include "nimbrel/net/base64.h"
#include "nimbrel/net/url_text.h"
#include "nimbrel/providers/webdav_multistatus.h"

namespace nimbrel::providers {

namespace {

// The multistatus reader picks these five properties out by local name, so one added here is
// ignored until the reader knows it too.
constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\"><d:prop>"
    "<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getlastmodified/>"
    "<d:creationdate/></d:prop></d:propfind>";

// Sets a decoded path, escaped where needed. Boost.URL 1.81 writes a lone
// "/" as "/./", so that one is set by hand.
void setPath(boost::urls::url& url, std::string_view path) {
  if (path == "/") {
    url.set_encoded_path("");
    url.set_path_absolute(true);
  } else {
    url.set_path(path);
  }
}

// Closes the body on every way out of `List`. Declared after `response`, it is destroyed first,
// while the body still exists; a null body is skipped.
struct ClosingBody {
  net::Body* body;
  ~ClosingBody() {
    if (body) body->close();
  }
};

}  // namespace

WebDAV::WebDAV(boost::urls::url endpoint, std::string base, std::string username,
               std::string password, const net::Client& http)
    : endpoint_(std::move(endpoint)),
      base_(std::move(base)),
      username_(std::move(username)),
      password_(std::move(password)),
      http_(http) {}

Result<std::unique_ptr<WebDAV>> WebDAV::fromEndpoint(std::string_view endpoint,
                                                     std::string username, std::string password,
                                                     const net::Client& http) {
  // Pasted as a browser shows it, an endpoint may hold spaces or UTF-8. A
  // control byte, though, would be escaped into a path the user never meant.
  if (hasControlByte(endpoint)) return std::unexpected(ErrInvalidRequest);
  auto escaped = net::escapeUnsafeURIBytes(endpoint);
  if (!ValidURL(escaped)) return std::unexpected(ErrInvalidRequest);
  auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return std::unexpected(ErrInvalidRequest);
  boost::urls::url url(*parsed);
  url.remove_query();
  url.remove_fragment();
  url.normalize_scheme();
  std::string base = parsed->path();
  while (base.ends_with('/')) base.pop_back();
  // Written out again from the decoded form, so every path this client sends
  // is escaped one way.
  setPath(url, base + '/');
  return std::unique_ptr<WebDAV>(
      new WebDAV(std::move(url), std::move(base), std::move(username), std::move(password), http));
}

std::string WebDAV::Name() {
  return endpoint_.host_address();
}

std::map<std::string, std::string> WebDAV::headers() const {
  // One of the two is enough to send the header: user "ann" without a password encodes "ann:".
  if (username_.empty() && password_.empty()) return {};
  return {{"Authorization", "Basic " + net::encodeBase64(username_ + ':' + password_)}};
}

boost::urls::url WebDAV::assetURL(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  boost::urls::url url = endpoint_;
  // The path is cleaned before the base goes in front, so ".." stops at the endpoint: with base
  // "/dav", "../x" becomes "/x" and then "/dav/x".
  setPath(url, base_ + cleanDAVPath(path));
  return url;
}

Result<Link> WebDAV::Resolve(const Context&, std::string_view fileID, std::string_view path) {
  auto chosen = path.empty() ? fileID : path;
  // Unlike `List`, nothing given does not mean the root here.
  if (chosen.empty()) return std::unexpected(ErrInvalidRequest);
  return Link{.URL = std::string(assetURL(chosen).buffer()), .Headers = headers()};
}

Link WebDAV::AssetOrigin() {
  return Link{.URL = std::string(endpoint_.buffer()), .Headers = headers()};
}

Result<std::vector<Entry>> WebDAV::List(const Context& ctx, std::string_view folderID,
                                        std::string_view path) {
  std::string_view listedPath = !path.empty() ? path : !folderID.empty() ? folderID : "/";
  auto url = assetURL(listedPath);
  // Cleaning took the slash off, and relative hrefs in the answer resolve against this URL:
  // "a.txt" under "/dav/docs/" is "/dav/docs/a.txt", but under "/dav/docs" it would be
  // "/dav/a.txt". The slash joins the encoded path, so existing escapes are not escaped twice.
  if (!url.encoded_path().ends_with('/')) {
    url.set_encoded_path(std::string(url.encoded_path()) + '/');
  }

  net::Request request;
  request.method = "PROPFIND";
  request.url = std::string(url.buffer());
  for (auto& [name, value] : headers()) request.headers.set(name, std::move(value));
  request.headers.set("Depth", "1");
  request.headers.set("Content-Type", "application/xml; charset=utf-8");
  request.body = kPropfindBody;

  // A deadline that passes before any answer is a timeout like any other; only
  // a cancellation passes through as itself.
  auto response = http_.send(ctx, std::move(request));
  if (!response) return std::unexpected(TransportError(response.error()));
  ClosingBody closing{response->body.get()};
  if (response->status != 200 && response->status != 207) {
    return std::unexpected(statusError(response->status));
  }
  return readMultistatus(*response->body, {.url = url, .base = base_, .path = listedPath});
}

Result<std::unique_ptr<WebDAV>> NewWebDAV(const Context& ctx, std::string_view endpoint,
                                          std::string username, std::string password,
                                          const net::Client& http) {
  auto client = WebDAV::fromEndpoint(endpoint, std::move(username), std::move(password), http);
  if (!client) return client;
  if (auto probe = (*client)->List(ctx, "/", "/"); !probe) return std::unexpected(probe.error());
  return client;
}

}  // namespace nimbrel::providers

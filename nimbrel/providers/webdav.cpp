#include "nimbrel/providers/webdav.h"

#include <openssl/evp.h>

#include <array>
#include <boost/url.hpp>
#include <charconv>
#include <pugixml.hpp>

#include "nimbrel/net/ascii.h"
#include "nimbrel/net/http_date.h"

namespace nimbrel::providers {

namespace {

using net::trimmed;

constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\"><d:prop>"
    "<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getlastmodified/>"
    "<d:creationdate/></d:prop></d:propfind>";

// "/" in front, repeated "/" collapsed, "." and ".." resolved, no trailing
// "/". A ".." at the top stays at the top, which is what keeps ids below the
// endpoint.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  if (segments.empty()) return "/";
  std::string cleaned;
  for (auto segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  return cleaned;
}

std::string base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

// Multistatus documents come with whatever prefix the server likes for "DAV:".
std::string_view localName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (auto node : parent.children()) {
    if (node.type() == pugi::node_element && localName(node) == name) return node;
  }
  return {};
}

// The element's own text, also when split into pieces and CDATA sections.
std::string text(const pugi::xml_node& node) {
  std::string joined;
  for (auto piece : node.children()) {
    if (piece.type() == pugi::node_pcdata || piece.type() == pugi::node_cdata) {
      joined += piece.value();
    }
  }
  return joined;
}

bool acceptable(const std::string& status) {
  return status.empty() || status.find(" 200 ") != std::string::npos;
}

bool mentions(const std::string& status, std::string_view code) {
  return status.find(code) != std::string::npos;
}

// A status named in one response that fails the whole listing.
const ErrorRef* responseFailure(const std::string& status) {
  static const std::array<std::pair<std::string_view, const ErrorRef*>, 5> kFailures = {{
      {" 401 ", &ErrAuthenticationExpired},
      {" 403 ", &ErrAccessDenied},
      {" 404 ", &ErrNotFound},
      {" 429 ", &ErrRateLimited},
      {" 503 ", &ErrProviderUnavailable},
  }};
  for (const auto& [code, error] : kFailures) {
    if (mentions(status, code)) return error;
  }
  return nullptr;
}

std::int64_t sizeOf(std::string_view text) {
  text = trimmed(text);
  std::int64_t size = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc{} || end != text.data() + text.size()) return 0;
  return size;
}

std::string modifiedOf(std::string_view text) {
  return TimeSeconds(net::parseHttpDate(trimmed(text)).value_or(0));
}

std::string createdOf(std::string_view text) {
  auto seconds = net::parseRfc3339(trimmed(text));
  return seconds ? TimeSeconds(*seconds) : std::string{};
}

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

struct ClosingBody {
  net::Body* body;
  ~ClosingBody() {
    if (body) body->close();
  }
};

// What one PROPFIND answer is read against.
struct Listed {
  const boost::urls::url& url;  // the folder URL the PROPFIND went to
  std::string_view base;        // the endpoint path without its trailing "/"
  std::string target;           // the folder's own cleaned path
  std::string parent;           // the id every direct child has as parent
};

// The entry of one "response" element, nothing for one that is skipped, or
// the failure of the whole listing.
Result<std::optional<Entry>> entryOf(const pugi::xml_node& response, const Listed& listed) {
  if (auto* failure = responseFailure(text(child(response, "status")))) {
    return std::unexpected(*failure);
  }

  pugi::xml_node found;
  for (auto node : response.children()) {
    if (node.type() == pugi::node_element && localName(node) == "propstat" &&
        acceptable(text(child(node, "status")))) {
      found = node;
      break;
    }
  }
  for (auto node = response.first_child(); !found && node; node = node.next_sibling()) {
    if (node.type() != pugi::node_element || localName(node) != "propstat") continue;
    auto status = text(child(node, "status"));
    if (mentions(status, " 403 ")) return std::unexpected(ErrAccessDenied);
    if (mentions(status, " 401 ")) return std::unexpected(ErrAuthenticationExpired);
  }

  auto hrefText = text(child(response, "href"));  // the parsed href views it
  auto href = boost::urls::parse_uri_reference(trimmed(hrefText));
  if (!href) return std::nullopt;
  // A network-path reference ("//host/...") names a host as surely as a
  // full URL does.
  if ((href->has_scheme() || href->has_authority()) &&
      href->encoded_host_and_port() != listed.url.encoded_host_and_port()) {
    return std::nullopt;
  }
  std::string path = href->path();
  if (path.empty() || path.front() != '/') {
    boost::urls::url resolved;
    if (!boost::urls::resolve(listed.url, *href, resolved)) return std::nullopt;
    // Decoded afresh: Boost.URL 1.81 keeps a stale decoded length after
    // resolving dot segments, which pads path() with NUL bytes.
    auto encoded = boost::urls::make_pct_string_view(resolved.encoded_path());
    if (!encoded) return std::nullopt;
    path = encoded->decode();
  }
  auto full = cleanPath(path);
  if (full == listed.target) return std::nullopt;
  if (!full.starts_with(listed.base) || full.size() <= listed.base.size() ||
      full[listed.base.size()] != '/') {
    return std::nullopt;
  }
  auto rel = full.substr(listed.base.size());
  auto lastSlash = rel.rfind('/');
  auto parent = lastSlash == 0 ? std::string("/") : rel.substr(0, lastSlash);
  if (parent != listed.parent || !found) return std::nullopt;

  auto prop = child(found, "prop");
  Entry entry;
  entry.Name = text(child(prop, "displayname"));
  if (entry.Name.empty()) entry.Name = full.substr(full.rfind('/') + 1);
  entry.ID = std::move(rel);
  entry.IsDirectory = static_cast<bool>(child(child(prop, "resourcetype"), "collection"));
  entry.Size = sizeOf(text(child(prop, "getcontentlength")));
  entry.Modified = modifiedOf(text(child(prop, "getlastmodified")));
  entry.Created = createdOf(text(child(prop, "creationdate")));
  return entry;
}

}  // namespace

WebDAV::WebDAV(boost::urls::url endpoint, std::string base, std::string username,
               std::string password)
    : endpoint_(std::move(endpoint)),
      base_(std::move(base)),
      username_(std::move(username)),
      password_(std::move(password)) {}

Result<std::unique_ptr<WebDAV>> WebDAV::fromEndpoint(std::string_view endpoint,
                                                     std::string username, std::string password) {
  if (!ValidURL(endpoint)) return std::unexpected(ErrInvalidRequest);
  auto parsed = boost::urls::parse_uri(endpoint);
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
      new WebDAV(std::move(url), std::move(base), std::move(username), std::move(password)));
}

std::string WebDAV::Name() {
  return endpoint_.host_address();
}

std::map<std::string, std::string> WebDAV::headers() const {
  if (username_.empty() && password_.empty()) return {};
  return {{"Authorization", "Basic " + base64(username_ + ':' + password_)}};
}

boost::urls::url WebDAV::assetURL(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  boost::urls::url url = endpoint_;
  setPath(url, base_ + cleanPath(path));
  return url;
}

Result<Link> WebDAV::Resolve(const Context&, std::string_view fileID, std::string_view path) {
  auto chosen = path.empty() ? fileID : path;
  if (chosen.empty()) return std::unexpected(ErrInvalidRequest);
  return Link{.URL = std::string(assetURL(chosen).buffer()), .Headers = headers()};
}

Result<std::vector<Entry>> WebDAV::List(const Context& ctx, std::string_view folderID,
                                        std::string_view path) {
  std::string_view listedPath = !path.empty() ? path : !folderID.empty() ? folderID : "/";
  auto url = assetURL(listedPath);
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

  auto response = providerHTTPClient().send(ctx, std::move(request));
  if (!response) {
    if (auto ended = ctx.err()) return std::unexpected(*ended);
    return std::unexpected(TransportError(response.error()));
  }
  ClosingBody closing{response->body.get()};
  if (response->status != 200 && response->status != 207) {
    return std::unexpected(statusError(response->status));
  }
  auto body = net::readPrefix(*response->body, kMaxDriveAnswerBytes);
  if (!body) {
    if (auto ended = ctx.err()) return std::unexpected(*ended);
    return std::unexpected(ErrProviderUnavailable);
  }

  pugi::xml_document document;
  // A body cut off by the cap has unclosed elements and fails here.
  if (!document.load_buffer_inplace(body->data(), body->size(), pugi::parse_default)) {
    return std::unexpected(ErrProviderUnavailable);
  }

  Listed listed{.url = url,
                .base = base_,
                .target = cleanPath(base_ + cleanPath(listedPath)),
                .parent = cleanPath(listedPath)};
  std::vector<Entry> entries;
  for (auto node : document.document_element().children()) {
    if (node.type() != pugi::node_element || localName(node) != "response") continue;
    auto entry = entryOf(node, listed);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) entries.push_back(std::move(**entry));
  }
  return entries;
}

Result<std::unique_ptr<WebDAV>> NewWebDAV(const Context& ctx, std::string_view endpoint,
                                          std::string username, std::string password) {
  auto client = WebDAV::fromEndpoint(endpoint, std::move(username), std::move(password));
  if (!client) return client;
  if (auto probe = (*client)->List(ctx, "/", "/"); !probe) return std::unexpected(probe.error());
  return client;
}

}  // namespace nimbrel::providers

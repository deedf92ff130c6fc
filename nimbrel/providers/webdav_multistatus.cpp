#include "nimbrel/providers/webdav_multistatus.h"

#include <array>
#include <boost/url.hpp>
#include <charconv>
#include <optional>
#include <pugixml.hpp>

#include "nimbrel/net/ascii.h"
#include "nimbrel/net/http_date.h"
#include "nimbrel/net/url_text.h"

namespace nimbrel::providers {

namespace {

using net::trimmed;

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

// What each "response" element is read against.
struct Listed {
  const boost::urls::url& url;  // the folder URL the PROPFIND went to
  std::string_view base;        // the endpoint path without its trailing "/"
  std::string target;           // the folder's own cleaned path
  std::string parent;           // the id every direct child has as parent
};

// The first propstat whose properties came with success, or a failure of the
// whole listing when the server refused them all, or nothing.
Result<pugi::xml_node> acceptedPropstat(const pugi::xml_node& response) {
  for (auto node : response.children()) {
    if (node.type() == pugi::node_element && localName(node) == "propstat" &&
        acceptable(text(child(node, "status")))) {
      return node;
    }
  }
  for (auto node : response.children()) {
    if (node.type() != pugi::node_element || localName(node) != "propstat") continue;
    auto status = text(child(node, "status"));
    if (mentions(status, " 403 ")) return std::unexpected(ErrAccessDenied);
    if (mentions(status, " 401 ")) return std::unexpected(ErrAuthenticationExpired);
  }
  return pugi::xml_node{};
}

// The cleaned server path an href names, or nothing when it names no path on
// the listed server.
std::optional<std::string> hrefPath(std::string_view hrefText, const Listed& listed) {
  // Servers leave brackets, spaces or UTF-8 in hrefs unescaped; read strictly,
  // every such name would vanish from the listing.
  auto escaped = net::escapeUnsafeURIBytes(trimmed(hrefText));
  auto href = boost::urls::parse_uri_reference(escaped);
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
  return cleanDAVPath(path);
}

// The entry of one "response" element, nothing for one that is skipped, or
// the failure of the whole listing.
Result<std::optional<Entry>> entryOf(const pugi::xml_node& response, const Listed& listed) {
  if (auto* failure = responseFailure(text(child(response, "status")))) {
    return std::unexpected(*failure);
  }
  auto found = acceptedPropstat(response);
  if (!found) return std::unexpected(found.error());

  auto full = hrefPath(text(child(response, "href")), listed);
  if (!full || *full == listed.target) return std::nullopt;
  if (!full->starts_with(listed.base) || full->size() <= listed.base.size() ||
      (*full)[listed.base.size()] != '/') {
    return std::nullopt;
  }
  auto rel = full->substr(listed.base.size());
  auto lastSlash = rel.rfind('/');
  auto parent = lastSlash == 0 ? std::string("/") : rel.substr(0, lastSlash);
  if (parent != listed.parent || !*found) return std::nullopt;

  auto prop = child(*found, "prop");
  Entry entry;
  entry.Name = text(child(prop, "displayname"));
  if (entry.Name.empty()) entry.Name = full->substr(full->rfind('/') + 1);
  entry.ID = std::move(rel);
  entry.IsDirectory = static_cast<bool>(child(child(prop, "resourcetype"), "collection"));
  entry.Size = sizeOf(text(child(prop, "getcontentlength")));
  entry.Modified = modifiedOf(text(child(prop, "getlastmodified")));
  entry.Created = createdOf(text(child(prop, "creationdate")));
  return entry;
}

}  // namespace

std::string cleanDAVPath(std::string_view path) {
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

Result<std::vector<Entry>> readMultistatus(net::Body& body, const ListedFolder& folder) {
  // Also when the caller's context ended meanwhile: an answer that began and
  // cannot be read to its end is the server failing to answer.
  auto bytes = net::readPrefix(body, kMaxDriveAnswerBytes);
  if (!bytes) return std::unexpected(ErrProviderUnavailable);

  pugi::xml_document document;
  // A body cut off by the cap has unclosed elements and fails here.
  if (!document.load_buffer_inplace(bytes->data(), bytes->size(), pugi::parse_default)) {
    return std::unexpected(ErrProviderUnavailable);
  }

  Listed listed{.url = folder.url,
                .base = folder.base,
                .target = cleanDAVPath(std::string(folder.base) + cleanDAVPath(folder.path)),
                .parent = cleanDAVPath(folder.path)};
  std::vector<Entry> entries;
  for (auto node : document.document_element().children()) {
    if (node.type() != pugi::node_element || localName(node) != "response") continue;
    auto entry = entryOf(node, listed);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) entries.push_back(std::move(**entry));
  }
  return entries;
}

}  // namespace nimbrel::providers

#include "nimbrel/net/url_text.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace nimbrel::net {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

bool formSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The printable ASCII bytes that a URI may not hold as they are.
constexpr auto kUnsafePrintable = [] {
  std::array<bool, 128> unsafe{};
  for (char c : std::string_view("\"<>[\\]^`{|}")) unsafe[static_cast<unsigned char>(c)] = true;
  return unsafe;
}();

bool mayNotAppearInURI(unsigned char c) {
  // The range tests must come first: they keep bytes from 0x80 up away from the table, which has
  // 128 entries.
  return c <= 0x20 || c >= 0x7F || kUnsafePrintable[c];
}

// Where the part after scheme and authority begins. The authority is left
// alone: brackets there enclose an IPv6 address.
std::size_t pathStart(std::string_view reference) {
  std::size_t position = 0;
  auto colon = reference.find(':');
  auto delimiter = reference.find_first_of("/?#");
  if (colon != std::string_view::npos && colon < delimiter) position = colon + 1;
  if (reference.substr(position).starts_with("//")) {
    auto end = reference.find_first_of("/?#", position + 2);
    return end == std::string_view::npos ? reference.size() : end;
  }
  return position;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A "%" that does not start an escape can only be a literal percent sign.
bool strayPercent(std::string_view text, std::size_t at) {
  return text[at] == '%' &&
         (at + 2 >= text.size() || !isHexDigit(text[at + 1]) || !isHexDigit(text[at + 2]));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds upper case to lower, so 'F' gives 15 as 'f' does. The character must be
  // a hex digit, which strayPercent has checked.
  return (c | 0x20) - 'a' + 10;
}

// A host, and a path after it that is empty or begins with "/": only such a
// URL can be fetched. Boost.URL 1.81 resolves from others into text that
// reads back as another URL: it writes a path that loses its dot segments
// to a leading "//" as an authority ("https:.///evil.example/a" resolves to
// the host evil.example), removes dot segments from a path that does not
// begin with "/" as it pleases, and reads "h://e:e/" as host "e" and path
// "e/".
bool leadsAnywhere(const boost::urls::url_view& url) {
  auto path = url.encoded_path();
  return !url.encoded_host().empty() && (path.empty() || path.starts_with('/'));
}

std::optional<std::string> formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (strayPercent(text, i)) {
      return std::nullopt;
    } else {
      // "%2F" gives 2 << 4 | 15 = 47, a slash.
      out += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> formValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto end = query.find('&');
    auto member = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    auto equals = member.find('=');
    auto key = formDecode(member.substr(0, equals));
    if (!key || *key != name) continue;
    auto value = formDecode(equals == std::string_view::npos ? std::string_view()
                                                             : member.substr(equals + 1));
    // A value that does not decode leaves the search running: "a=%zz&a=1" still gives "1" for "a".
    if (value) return value;
  }
  return std::nullopt;
}

std::string formEncode(std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size());
  for (unsigned char c : value) {
    if (formSafe(c)) {
      encoded += static_cast<char>(c);
    } else if (c == ' ') {
      encoded += '+';
    } else {
      appendEscaped(encoded, c);
    }
  }
  return encoded;
}

std::string escapeUnsafeURIBytes(std::string_view reference) {
  auto start = pathStart(reference);
  std::string escaped(reference.substr(0, start));
  escaped.reserve(reference.size());
  for (auto at = start; at < reference.size(); ++at) {
    auto c = static_cast<unsigned char>(reference[at]);
    if (mayNotAppearInURI(c) || strayPercent(reference, at)) {
      appendEscaped(escaped, c);
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

std::optional<boost::urls::url> resolveReference(std::string_view base,
                                                 std::string_view reference) {
  auto baseURL = boost::urls::parse_uri(base);
  auto escaped = escapeUnsafeURIBytes(reference);
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!baseURL || !parsed || !leadsAnywhere(*baseURL) ||
      ((parsed->has_scheme() || parsed->has_authority()) && !leadsAnywhere(*parsed))) {
    return std::nullopt;
  }
  boost::urls::url target;
  if (!boost::urls::resolve(*baseURL, *parsed, target)) return std::nullopt;
  return target;
}

}  // namespace nimbrel::net

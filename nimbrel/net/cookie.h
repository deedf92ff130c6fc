// Cookies as RFC 6265 (section 5) has a user agent read them: Set-Cookie
// headers with their attributes and their own date form, and the pairs of a
// Cookie header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::net {

struct CookiePair {
  std::string name;
  std::string value;
};

// The pairs of a Cookie header in the order sent: split at ";", each piece at
// its first "=", white space trimmed around name and value. Pieces without
// "=" or without a name are skipped; a name may repeat. Values are kept as
// sent, quotes included.
[[nodiscard]] std::vector<CookiePair> parseCookieHeader(std::string_view header);

// One Set-Cookie header. Of each attribute the last one that is valid counts;
// invalid ones (an unreadable date or number, an empty Domain) are ignored,
// and so are attributes this program has no use for (Secure, HttpOnly ...).
struct SetCookie {
  std::string name;
  std::string value;
  std::optional<std::int64_t> expires;  // seconds since 1970-01-01T00:00:00Z
  std::optional<std::int64_t> maxAge;   // seconds as sent; zero or less asks for removal
  std::string domain;  // lower case without one leading "."; empty: for the answering host only
  std::string path;    // empty when absent or not starting with "/": the request's default path
};

// Nothing for a header the RFC has a user agent ignore: no "=" in its
// name-value pair, or an empty name. One holding a control character other
// than a tab is ignored too (as the RFC's successor drafts do), so a cookie
// taken up can always be sent back in a header.
[[nodiscard]] std::optional<SetCookie> parseSetCookie(std::string_view header);

// The RFC's lenient cookie-date algorithm (section 5.1.1), which is not the
// HTTP-date parser: tokens in any order, the first time, day, month and year
// found count, two-digit years 70 to 99 are 1970 to 1999 and 00 to 69 are
// 2000 to 2069. Years before 1601 and dates that do not exist fail.
[[nodiscard]] std::optional<std::int64_t> parseCookieDate(std::string_view text);

// True when `host` is `domain` or ends with "." and `domain`; both are
// expected in lower case.
[[nodiscard]] bool hostWithinDomain(std::string_view host, std::string_view domain);

}  // namespace nimbrel::net

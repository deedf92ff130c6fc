#include "nimbrel/net/cookie.h"

#include <array>
#include <chrono>
#include <limits>

#include "nimbrel/net/ascii.h"

namespace nimbrel::net {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Space and tab only: the RFC trims WSP, nothing else.
std::string_view trimmedWsp(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool holdsControlCharacter(std::string_view text) {
  // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and pass
  // for a control character below 0x20.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// "name=value" split at the first "=", trimmed; nothing without "=".
std::optional<CookiePair> splitPair(std::string_view piece) {
  auto equals = piece.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  // "a=b=c" gives "a" and "b=c". An empty name gets through here; both callers turn it away.
  return CookiePair{std::string(trimmedWsp(piece.substr(0, equals))),
                    std::string(trimmedWsp(piece.substr(equals + 1)))};
}

// ---- Dates (section 5.1.1) -------------------------------------------------

bool isDateDelimiter(unsigned char c) {
  // ":" (0x3A) is left out so that "10:20:30" stays one token, while "-" (0x2D) is in, so
  // "06-Nov-94" falls into three.
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Reads `min` to `max` digits at `at` and moves past them.
std::optional<int> digits(std::string_view token, std::size_t& at, std::size_t min,
                          std::size_t max) {
  auto start = at;
  int value = 0;
  while (at < token.size() && at - start < max && isDigit(token[at])) {
    value = value * 10 + (token[at++] - '0');
  }
  if (at - start < min) return std::nullopt;
  return value;
}

// The productions end in "( non-digit *OCTET )": after the digits comes the
// end of the token or anything but another digit.
bool endsNumber(std::string_view token, std::size_t at) {
  return at == token.size() || !isDigit(token[at]);
}

// Moves past `c` when it comes next at `at`.
bool consume(std::string_view token, std::size_t& at, char c) {
  if (at == token.size() || token[at] != c) return false;
  ++at;
  return true;
}

// 1*2DIGIT, 2*4DIGIT ...
std::optional<int> number(std::string_view token, std::size_t min, std::size_t max) {
  // With a maximum of 2, "1994" stops after "19" and fails on the next digit, so a year is not
  // taken for a day.
  std::size_t at = 0;
  auto value = digits(token, at, min, max);
  if (!value || !endsNumber(token, at)) return std::nullopt;
  return value;
}

struct TimeOfDay {
  int hour, minute, second;
};

std::optional<TimeOfDay> timeOf(std::string_view token) {
  std::size_t at = 0;
  auto hour = digits(token, at, 1, 2);
  if (!hour || !consume(token, at, ':')) return std::nullopt;
  auto minute = digits(token, at, 1, 2);
  if (!minute || !consume(token, at, ':')) return std::nullopt;
  auto second = digits(token, at, 1, 2);
  if (!second || !endsNumber(token, at)) return std::nullopt;
  return TimeOfDay{*hour, *minute, *second};
}

// 1 to 12 for a token starting with a month's three letters, in any case.
std::optional<unsigned> monthOf(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (token.size() >= 3 && equalsIgnoringCase(token.substr(0, 3), kMonths[i])) return i + 1;
  }
  return std::nullopt;
}

struct FoundDate {
  std::optional<TimeOfDay> time;
  std::optional<int> dayOfMonth;
  std::optional<unsigned> month;
  std::optional<int> year;

  // Each token fills the first part, in this order, that it matches and that
  // is still missing.
  void take(std::string_view token) {
    // A failed try leaves the part empty for a later token. Since the day comes before the year,
    // "94 Nov 06" makes 94 the day, which parseCookieDate then refuses.
    if (!time && (time = timeOf(token))) return;
    if (!dayOfMonth && (dayOfMonth = number(token, 1, 2))) return;
    if (!month && (month = monthOf(token))) return;
    if (!year) year = number(token, 2, 4);
  }
};

// ---- Set-Cookie attributes (section 5.2) -----------------------------------

// "Max-Age": an optional "-" and digits; values beyond 64 bits are held at the limit.
std::optional<std::int64_t> maxAgeOf(std::string_view value) {
  bool negative = value.starts_with('-');
  if (negative) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  constexpr auto kLimit = std::numeric_limits<std::int64_t>::max();
  std::int64_t seconds = 0;
  for (char c : value) {
    if (!isDigit(c)) return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, so nothing overflows: at 922337203685477580 a 7 still fits and an
    // 8 gives the limit. Once there the value stays, but the loop goes on so that a later
    // non-digit still refuses the whole.
    seconds = seconds > (kLimit - digit) / 10 ? kLimit : seconds * 10 + digit;
  }
  return negative ? -seconds : seconds;
}

void applyAttribute(SetCookie& cookie, std::string_view name, std::string_view value) {
  if (equalsIgnoringCase(name, "expires")) {
    if (auto expires = parseCookieDate(value)) cookie.expires = expires;
  } else if (equalsIgnoringCase(name, "max-age")) {
    if (auto maxAge = maxAgeOf(value)) cookie.maxAge = maxAge;
  } else if (equalsIgnoringCase(name, "domain")) {
    if (value.empty()) return;
    if (value.starts_with('.')) value.remove_prefix(1);
    // Lower case because hostWithinDomain compares byte for byte.
    cookie.domain = toLowerAscii(value);
  } else if (equalsIgnoringCase(name, "path")) {
    // This one overwrites even when the value does not start with "/": "Path=/a; Path=b" ends
    // empty.
    cookie.path = value.starts_with('/') ? std::string(value) : std::string();
  }
}

}  // namespace

std::vector<CookiePair> parseCookieHeader(std::string_view header) {
  std::vector<CookiePair> pairs;
  while (!header.empty()) {
    auto semicolon = header.find(';');
    auto pair = splitPair(header.substr(0, semicolon));
    if (pair && !pair->name.empty()) pairs.push_back(std::move(*pair));
    // Without the npos case, npos + 1 would wrap to 0 and the same text be read forever.
    header =
        semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
  }
  return pairs;
}

std::optional<SetCookie> parseSetCookie(std::string_view header) {
  if (holdsControlCharacter(header)) return std::nullopt;
  auto semicolon = header.find(';');
  auto pair = splitPair(header.substr(0, semicolon));
  if (!pair || pair->name.empty()) return std::nullopt;
  SetCookie cookie{.name = std::move(pair->name), .value = std::move(pair->value)};

  auto attributes =
      semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
  while (!attributes.empty()) {
    semicolon = attributes.find(';');
    auto attribute = attributes.substr(0, semicolon);
    attributes =
        semicolon == std::string_view::npos ? std::string_view{} : attributes.substr(semicolon + 1);
    auto equals = attribute.find('=');
    // Without "=" the count is npos and the whole piece is the name, as in "Secure".
    auto name = trimmedWsp(attribute.substr(0, equals));
    auto value = equals == std::string_view::npos ? std::string_view{}
                                                  : trimmedWsp(attribute.substr(equals + 1));
    applyAttribute(cookie, name, value);
  }
  return cookie;
}

std::optional<std::int64_t> parseCookieDate(std::string_view text) {
  FoundDate found;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && isDateDelimiter(static_cast<unsigned char>(text[at]))) ++at;
    auto start = at;
    while (at < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[at]))) ++at;
    // Trailing delimiters leave an empty token. Words such as "Thu" or "GMT" match no part and
    // drop out, so the time is read as UTC whatever zone is named.
    if (at > start) found.take(text.substr(start, at - start));
  }
  if (!found.time || !found.dayOfMonth || !found.month || !found.year) return std::nullopt;

  int year = *found.year;
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  auto [hour, minute, second] = *found.time;
  if (*found.dayOfMonth < 1 || *found.dayOfMonth > 31 || year < 1601 || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year{year}, std::chrono::month{*found.month},
                      std::chrono::day{static_cast<unsigned>(*found.dayOfMonth)}};
  if (!date.ok()) return std::nullopt;  // 31 February and its like
  // Days before 1970 are negative. 2 January 1970 01:00:00 gives 1 * 86400 + 3600 = 90000.
  std::int64_t days = sys_days(date).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

bool hostWithinDomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The size test keeps the index from wrapping, and the dot keeps "xfoo" out of "foo": index 4 -
  // 3 - 1 = 0 holds "x", while in "x.foo" index 1 holds the dot.
  return !domain.empty() && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace nimbrel::net

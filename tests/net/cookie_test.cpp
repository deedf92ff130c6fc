/*
 * Feeds the cookie parsers tables of header text and compares the results, with nullopt standing
 * for input that must be refused. Dates are read leniently but checked for range. In Set-Cookie a
 * later valid attribute replaces an earlier one of its kind, and a Cookie header loses its faulty
 * pieces while the rest is kept. The last test matches hosts against domains.
 */
#include "nimbrel/net/cookie.h"

#include <gtest/gtest.h>

#include <limits>

namespace nimbrel::net {
namespace {

constexpr std::int64_t kNov6th1994 = 784111777;   // 1994-11-06T08:49:37Z
constexpr std::int64_t kJun9th2021 = 1623233894;  // 2021-06-09T10:18:14Z

TEST(CookieDate, ReadsTokensInAnyOrderAsTheRfcAlgorithmDoes) {
  // Two-digit years from 70 count as 19xx and lower ones as 20xx, so 70 gives 1970 and 69 gives
  // 2069. Zone text such as "UTC+8" is ignored and the time taken as UTC. Years before 1601 and
  // days a month lacks, such as 31 February, are refused, as are a five-digit year and a
  // three-digit hour. The form with a T fails because it has no month name.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6th1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6th1994},
      {"Sun Nov  6 08:49:37 1994", kNov6th1994},
      {"Wed, 09 Jun 2021 10:18:14 GMT", kJun9th2021},
      {"1994 Nov 6 8:49:37", kNov6th1994},
      {"NOVEMBER 06 1994 08:49:37", kNov6th1994},
      {"Nov-06-1994 08:49:37am", kNov6th1994},
      {"Sun, 06-nov-1994 08:49:37 UTC+8", kNov6th1994},
      // The first time, day, month and year found count.
      {"06 Nov 1994 08:49:37 07:00:00 Dec 2000", kNov6th1994},
      {"Thu, 01 Jan 70 00:00:00 GMT", 0},
      {"01 Jan 69 00:00:00", 3124224000},
      {"01 Jan 1601 00:00:00", -11644473600},
      {"29 Feb 2024 23:59:59", 1709251199},
      {"31 Dec 9999 23:59:59", 253402300799},
      {"01 Jan 1600 00:00:00", std::nullopt},
      {"31 Feb 2021 00:00:00", std::nullopt},
      {"32 Nov 1994 08:49:37", std::nullopt},
      {"0 Nov 1994 08:49:37", std::nullopt},
      {"06 Nov 1994 24:00:00", std::nullopt},
      {"06 Nov 1994 08:60:00", std::nullopt},
      {"06 Nov 1994 08:49:60", std::nullopt},
      {"06 Nov 12345 08:49:37", std::nullopt},
      {"06 Nov 1994 123:49:37", std::nullopt},
      {"06 Nov 1994", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseCookieDate(text), seconds);
  }
}

TEST(SetCookie, SplitsThePairAndKeepsTheLastValidAttributeOfEachKind) {
  struct Case {
    std::string_view header;
    std::optional<SetCookie> cookie;
  };
  // A Max-Age too large for 64 bits is clamped to this value instead of being refused.
  constexpr auto kForever = std::numeric_limits<std::int64_t>::max();
  // Malformed Max-Age or Expires values leave the last good one standing, so 60 survives five bad
  // repeats. An empty Domain is likewise ignored, but an empty Path wipes the one before it. A
  // control character other than tab refuses the whole cookie, even inside an attribute; the NUL
  // case gives its length so that the view reaches past the NUL.
  const Case cases[] = {
      {"SID=31d4d96e407aad42; Path=/; Domain=example.com",
       SetCookie{.name = "SID", .value = "31d4d96e407aad42", .domain = "example.com", .path = "/"}},
      {"SID=31d4d96e407aad42; Path=/; Secure; HttpOnly",
       SetCookie{.name = "SID", .value = "31d4d96e407aad42", .path = "/"}},
      {"lang=en-US; Expires=Wed, 09 Jun 2021 10:18:14 GMT",
       SetCookie{.name = "lang", .value = "en-US", .expires = kJun9th2021}},
      {"lang=; Expires=Sun, 06 Nov 1994 08:49:37 GMT",
       SetCookie{.name = "lang", .value = "", .expires = kNov6th1994}},
      {" name = va lue ;", SetCookie{.name = "name", .value = "va lue"}},
      {"a=b=c", SetCookie{.name = "a", .value = "b=c"}},
      {"a=\"quoted\"", SetCookie{.name = "a", .value = "\"quoted\""}},
      {"a=b\tc", SetCookie{.name = "a", .value = "b\tc"}},
      {"a=1; Max-Age=0", SetCookie{.name = "a", .value = "1", .maxAge = 0}},
      {"a=1; max-age=-5", SetCookie{.name = "a", .value = "1", .maxAge = -5}},
      {"a=1; Max-Age=99999999999999999999",
       SetCookie{.name = "a", .value = "1", .maxAge = kForever}},
      {"a=1; Max-Age=60; Max-Age=abc; Max-Age=+5; Max-Age=5s; Max-Age=-; Max-Age",
       SetCookie{.name = "a", .value = "1", .maxAge = 60}},
      {"a=1; Max-Age=1; MAX-AGE=2", SetCookie{.name = "a", .value = "1", .maxAge = 2}},
      {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; EXPIRES=nonsense",
       SetCookie{.name = "a", .value = "1", .expires = 0}},
      {"a=1; Domain=.Example.COM", SetCookie{.name = "a", .value = "1", .domain = "example.com"}},
      {"a=1; Domain=x.org; Domain=", SetCookie{.name = "a", .value = "1", .domain = "x.org"}},
      {"a=1; Path=docs", SetCookie{.name = "a", .value = "1", .path = ""}},
      {"a=1; Path=/a; Path=", SetCookie{.name = "a", .value = "1", .path = ""}},
      {"a=1; path = /1/clouddrive/ ",
       SetCookie{.name = "a", .value = "1", .path = "/1/clouddrive/"}},
      {"=x", std::nullopt},
      {" =x; Path=/", std::nullopt},
      {"novalue", std::nullopt},
      {"; a=b", std::nullopt},
      {"", std::nullopt},
      {std::string_view("a=b\0c", 5), std::nullopt},
      {"a=b; Path=/\x7f", std::nullopt},
      {"a=b\x1b[0m", std::nullopt},
  };
  for (const auto& [header, expected] : cases) {
    SCOPED_TRACE(header);
    auto cookie = parseSetCookie(header);
    // Both must agree before either is dereferenced; a refused header has no fields to compare.
    ASSERT_EQ(cookie.has_value(), expected.has_value());
    if (!cookie) continue;
    // Attributes a case leaves out keep their defaults in expected, so one that is set without
    // cause fails here too.
    EXPECT_EQ(cookie->name, expected->name);
    EXPECT_EQ(cookie->value, expected->value);
    EXPECT_EQ(cookie->expires, expected->expires);
    EXPECT_EQ(cookie->maxAge, expected->maxAge);
    EXPECT_EQ(cookie->domain, expected->domain);
    EXPECT_EQ(cookie->path, expected->path);
  }
}

TEST(CookieHeader, GivesThePairsInOrderWithRepeatsAndWithoutEmptyPieces) {
  // Pieces with no equals sign or no name are dropped, so flag and =3 vanish. A name may repeat,
  // the split is at the first equals sign, and quotes stay part of the text.
  auto pairs = parseCookieHeader(" a = 1 ;;b=2;flag; =3; a=x=y ;\"q\"=\"v\"");
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& [name, value] : pairs) got.emplace_back(name, value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1"}, {"b", "2"}, {"a", "x=y"}, {"\"q\"", "\"v\""}}));
  EXPECT_TRUE(parseCookieHeader("").empty());
  EXPECT_TRUE(parseCookieHeader(" ; ;").empty());
}

TEST(HostWithinDomain, IsTheDomainOrASubdomainAtALabelBoundary) {
  struct Case {
    std::string_view host, domain;
    bool within;
  };
  // The matching suffix has to follow a dot, which rules out a host that merely ends in the
  // domain's letters. The relation runs one way, since a parent is not within its subdomain, and
  // an empty domain contains no host.
  const Case cases[] = {
      {"quark.cn", "quark.cn", true},
      {"drive.quark.cn", "quark.cn", true},
      {"a.b.quark.cn", "quark.cn", true},
      {"evilquark.cn", "quark.cn", false},
      {"quark.cn", "drive.quark.cn", false},
      {"quark.cn.evil", "quark.cn", false},
      {"host", "", false},
  };
  for (const auto& [host, domain, within] : cases) {
    SCOPED_TRACE(std::string(host) + " in " + std::string(domain));
    EXPECT_EQ(hostWithinDomain(host, domain), within);
  }
}

}  // namespace
}  // namespace nimbrel::net

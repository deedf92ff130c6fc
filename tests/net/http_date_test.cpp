/*
 * Checks the conversions between Unix seconds and text with tables of cases: two parsers turn HTTP
 * dates and RFC 3339 times into seconds, and TimeSeconds writes seconds as text. A nullopt in a
 * table means the text must be refused. Each loop traces its input, so a failure names the row.
 */
#include "nimbrel/net/http_date.h"

#include <gtest/gtest.h>

namespace nimbrel::net {
namespace {

constexpr std::int64_t kNov6th1994 = 784111777;  // 1994-11-06T08:49:37Z

TEST(ParseHttpDate, AcceptsTheThreeFormsExactly) {
  // Seconds before 1970 are valid results, -1 among them, so failure has to be nullopt and not a
  // special number. Two-digit years 99 and 00 come out as 1999 and 2000. The leap second of 29 Feb
  // 2024 gives 1709251200, which is midnight on 1 March.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6th1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6th1994},
      {"Sun Nov  6 08:49:37 1994", kNov6th1994},
      {"Thu, 29 Feb 2024 23:59:60 GMT", 1709251200},  // a leap second runs into the next day
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Friday, 01-Jan-99 00:00:00 GMT", 915148800},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Mon Jan 12 00:00:00 2026", 1768176000},
      // The day name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", kNov6th1994},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 30 Feb 2023 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseHttpDate(text), seconds);
  }
}

TEST(ParseRfc3339, ConvertsToUtcAndDropsFractions) {
  // The offset is taken away to reach UTC: 16:49:37+08:00 is 08:49:37Z, and 23:19:37-09:30 on the
  // 5th is 08:49:37Z on the 6th. Fractions are cut and not rounded, so .999999 stays within second
  // 37.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"1994-11-06T08:49:37Z", kNov6th1994},
      {"1994-11-06t08:49:37z", kNov6th1994},
      {"1994-11-06T08:49:37.999999Z", kNov6th1994},
      {"1994-11-06T16:49:37+08:00", kNov6th1994},
      {"1994-11-05T23:19:37-09:30", kNov6th1994},
      {"1994-11-06T08:49:37-00:00", kNov6th1994},
      {"1969-12-31T23:59:59Z", -1},
      {"1994-11-06 08:49:37Z", std::nullopt},
      {"1994-11-06T08:49:37", std::nullopt},
      {"1994-11-06T08:49:37.Z", std::nullopt},
      {"1994-11-06T08:49:37+0800", std::nullopt},
      {"1994-11-06T08:49:37+24:00", std::nullopt},
      {"1994-13-06T08:49:37Z", std::nullopt},
      {"1994-02-29T08:49:37Z", std::nullopt},
      {"1994-11-06T08:49Z", std::nullopt},
      {"94-11-06T08:49:37Z", std::nullopt},
      {"1994-11-06", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseRfc3339(text), seconds);
  }
}

TEST(TimeSeconds, WritesUtcWithWholeSecondsAndNeverBeforeTheEpoch) {
  // Values outside the range are clamped: -5 becomes the epoch, and INT64_MAX becomes
  // 253402300799, the last second that a four-digit year can express.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:01Z"},
      {60, "1970-01-01T00:01:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {INT64_MAX, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(TimeSeconds(seconds), text);
  }
}

}  // namespace

}  // namespace nimbrel::net

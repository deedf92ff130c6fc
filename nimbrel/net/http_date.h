// The time stamps peers send and the engine writes: HTTP dates in their
// three forms and RFC 3339 timestamps read as seconds since
// 1970-01-01T00:00:00Z, and those seconds written as RFC 3339.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::net {

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"), tried in that order; the whole text must be
// the date. Two-digit years 69 to 99 are 1969 to 1999, 00 to 68 are 2000 to
// 2068.
[[nodiscard]] std::optional<std::int64_t> parseHttpDate(std::string_view text);

// "1985-04-12T23:20:50.52Z" or "1996-12-19T16:39:57-08:00", converted to UTC;
// fractions of a second are dropped.
[[nodiscard]] std::optional<std::int64_t> parseRfc3339(std::string_view text);

// Seconds since 1970 as YYYY-MM-DDTHH:MM:SSZ; zero and negative give the
// epoch, and what is past 9999 the last second of that year.
[[nodiscard]] std::string TimeSeconds(std::int64_t seconds);

}  // namespace nimbrel::net

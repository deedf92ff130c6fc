// libFuzzer target for time stamps. Whatever instant an HTTP date or an
// RFC 3339 time reads as, each form it can be written in reads back the same,
// and so does TimeSeconds' text of it; TimeSeconds of the input's first eight
// bytes, as any number of seconds, reads back as that number held to the
// years it writes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/net/http_date.h"
#include "nimbrel/providers/drive_http.h"

namespace {

using namespace std::chrono;

constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The instant in each HTTP date form that holds its year.
std::vector<std::string> httpDates(std::int64_t seconds) {
  sys_seconds instant{std::chrono::seconds(seconds)};
  auto day = floor<days>(instant);
  year_month_day date{day};
  hh_mm_ss time{instant - day};
  int y = int(date.year()), d = int(unsigned(date.day()));
  auto wd = weekday(day).c_encoding();
  const char* mon = kMonths[unsigned(date.month()) - 1];
  int h = int(time.hours().count()), m = int(time.minutes().count());
  int s = int(time.seconds().count());
  char text[64];
  std::vector<std::string> forms;
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[wd], d, mon, y, h,
                m, s);
  forms.emplace_back(text);
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", kDays[wd], mon, d, h, m, s, y);
  forms.emplace_back(text);
  if (y >= 1969 && y <= 2068) {
    std::snprintf(text, sizeof text, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", kLongDays[wd], d, mon,
                  y % 100, h, m, s);
    forms.emplace_back(text);
  }
  return forms;
}

void checkWrittenForms(std::int64_t seconds) {
  if (seconds < kFirst || seconds > kLast) return;
  for (const auto& form : httpDates(seconds)) {
    if (nimbrel::net::parseHttpDate(form) != seconds) std::abort();
  }
  if (seconds >= 0 && nimbrel::net::parseRfc3339(nimbrel::net::TimeSeconds(seconds)) != seconds) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto seconds = nimbrel::net::parseHttpDate(text)) checkWrittenForms(*seconds);
  if (auto seconds = nimbrel::net::parseRfc3339(text)) checkWrittenForms(*seconds);
  if (size >= sizeof(std::int64_t)) {
    std::int64_t seconds = 0;
    std::memcpy(&seconds, data, sizeof seconds);
    auto written = nimbrel::net::TimeSeconds(seconds);
    if (nimbrel::net::parseRfc3339(written) != std::clamp<std::int64_t>(seconds, 0, kLast)) {
      std::abort();
    }
  }
  return 0;
}

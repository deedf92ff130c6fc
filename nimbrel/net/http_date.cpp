/*
 * Converts timestamp text to seconds since the Unix epoch, and such seconds back to RFC 3339 text.
 * Each parser moves one Cursor through its input and stores the fields in a Civil. A failed step
 * makes the later ones fail too, so the parsers ignore most step results and let finished() decide
 * at the end. secondsOf() then checks the ranges and does the arithmetic. Weekday names must be
 * spelled correctly but are not compared with the date.
 */
#include "nimbrel/net/http_date.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace nimbrel::net {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Reads a fixed grammar left to right; every step fails once one has.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    // at_ moves only past matched characters, so it never exceeds the text's length and substr()
    // cannot throw.
    if (!ok_ || !text_.substr(at_).starts_with(expected)) return ok_ = false;
    at_ += expected.size();
    return true;
  }

  bool oneOf(char a, char b) {
    if (!ok_ || at_ >= text_.size() || (text_[at_] != a && text_[at_] != b)) return ok_ = false;
    ++at_;
    return true;
  }

  // Looks without consuming, and a mismatch leaves the cursor usable, so callers can choose
  // between optional forms.
  [[nodiscard]] bool peek(char c) const { return ok_ && at_ < text_.size() && text_[at_] == c; }

  // Exactly `count` decimal digits.
  int digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!ok_ || at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') {
        ok_ = false;
        return 0;
      }
      // Callers ask for four digits at most, so the value cannot overflow an int.
      value = value * 10 + (text_[at_++] - '0');
    }
    return value;
  }

  // One or more digits, whose value does not matter.
  void skipDigits() {
    auto start = at_;
    while (ok_ && at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    if (at_ == start) ok_ = false;
  }

  // The index of the name found here, or 0 with the cursor failed.
  template <std::size_t N>
  std::size_t name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N && ok_; ++i) {
      if (text_.substr(at_).starts_with(names[i])) {
        at_ += names[i].size();
        return i;
      }
    }
    // Index 0 is also a valid match, so only the failed state tells the two apart.
    ok_ = false;
    return 0;
  }

  [[nodiscard]] bool finished() const { return ok_ && at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Holds fields as read: two digits may give 0 to 99, so nothing here is known to be a real date
// until secondsOf() accepts it.
struct Civil {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

void timeOfDay(Cursor& in, Civil& civil) {
  civil.hour = in.digits(2);
  in.literal(":");
  civil.minute = in.digits(2);
  in.literal(":");
  civil.second = in.digits(2);
}

// A leap second (60) is allowed and counts into the next minute.
std::optional<std::int64_t> secondsOf(const Civil& civil) {
  using namespace std::chrono;
  year_month_day date{year{civil.year}, month{static_cast<unsigned>(civil.month)},
                      day{static_cast<unsigned>(civil.day)}};
  // ok() rejects dates such as 30 February or month 0 before they are converted. Digits carry no
  // sign, so the time needs upper bounds only.
  if (!date.ok() || civil.hour > 23 || civil.minute > 59 || civil.second > 60) return std::nullopt;
  std::int64_t days = sys_days(date).time_since_epoch().count();
  // 1970-01-02 00:00:01 gives 1 * 86400 + 1 = 86401; dates before 1970 come out negative.
  return days * 86400 + civil.hour * 3600 + civil.minute * 60 + civil.second;
}

std::optional<std::int64_t> imfFixdate(std::string_view text) {
  Cursor in(text);
  Civil civil;
  in.name(kDays);
  in.literal(", ");
  civil.day = in.digits(2);
  in.literal(" ");
  // The table counts from 0 and months from 1. A failed lookup yields 1 here, which finished()
  // discards below.
  civil.month = static_cast<int>(in.name(kMonths)) + 1;
  in.literal(" ");
  civil.year = in.digits(4);
  in.literal(" ");
  timeOfDay(in, civil);
  in.literal(" GMT");
  if (!in.finished()) return std::nullopt;
  return secondsOf(civil);
}

std::optional<std::int64_t> rfc850(std::string_view text) {
  Cursor in(text);
  Civil civil;
  in.name(kLongDays);
  in.literal(", ");
  civil.day = in.digits(2);
  in.literal("-");
  civil.month = static_cast<int>(in.name(kMonths)) + 1;
  in.literal("-");
  int shortYear = in.digits(2);
  // Two-digit years split at 69: 69 becomes 1969 and 68 becomes 2068.
  civil.year = shortYear >= 69 ? 1900 + shortYear : 2000 + shortYear;
  in.literal(" ");
  timeOfDay(in, civil);
  in.literal(" GMT");
  if (!in.finished()) return std::nullopt;
  return secondsOf(civil);
}

std::optional<std::int64_t> asctime(std::string_view text) {
  Cursor in(text);
  Civil civil;
  in.name(kDays);
  in.literal(" ");
  civil.month = static_cast<int>(in.name(kMonths)) + 1;
  in.literal(" ");
  // A one-digit day is padded with a second space, as in "Nov  6", so one digit follows it instead
  // of two.
  if (in.peek(' ')) {
    in.literal(" ");
    civil.day = in.digits(1);
  } else {
    civil.day = in.digits(2);
  }
  in.literal(" ");
  timeOfDay(in, civil);
  in.literal(" ");
  civil.year = in.digits(4);
  if (!in.finished()) return std::nullopt;
  return secondsOf(civil);
}

// `value` in the `width` characters at `at`, with leading zeros.
void writeDigits(char* at, unsigned value, int width) {
  // Fills from the right, so 7 in width 2 becomes "07"; digits beyond the width would be dropped.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // The forms exclude each other: "Monday, " matches "Mon" in the first parser, which then fails
  // on the missing comma.
  if (auto seconds = imfFixdate(text)) return seconds;
  if (auto seconds = rfc850(text)) return seconds;
  return asctime(text);
}

std::optional<std::int64_t> parseRfc3339(std::string_view text) {
  Cursor in(text);
  Civil civil;
  civil.year = in.digits(4);
  in.literal("-");
  civil.month = in.digits(2);
  in.literal("-");
  civil.day = in.digits(2);
  in.oneOf('T', 't');
  timeOfDay(in, civil);
  // A fraction is checked for digits and dropped, so 00:00:00.9 counts as 00:00:00.
  if (in.peek('.')) {
    in.literal(".");
    in.skipDigits();
  }
  int offset = 0;
  if (in.peek('Z') || in.peek('z')) {
    in.oneOf('Z', 'z');
  } else {
    // The sign is read before oneOf() consumes it. Any other character gives 1 here, but oneOf()
    // then fails the cursor.
    int sign = in.peek('-') ? -1 : 1;
    in.oneOf('+', '-');
    int hours = in.digits(2);
    in.literal(":");
    int minutes = in.digits(2);
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = sign * (hours * 3600 + minutes * 60);
  }
  if (!in.finished()) return std::nullopt;
  auto local = secondsOf(civil);
  if (!local) return std::nullopt;
  // The offset is local time minus UTC, so it is subtracted: 02:00:00+02:00 on 1970-01-01 gives
  // 7200 - 7200 = 0.
  return *local - offset;
}

std::string TimeSeconds(std::int64_t seconds) {
  using namespace std::chrono;
  // RFC 3339 has four-digit years; a drive's absurd time is held at the last
  // second that can be written rather than wrapped into nonsense.
  constexpr std::int64_t kLastWritable = 253402300799;  // 9999-12-31T23:59:59Z
  // Negative input is held at 0 and so prints as 1970-01-01T00:00:00Z.
  sys_seconds instant{std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kLastWritable))};
  auto day = floor<days>(instant);
  year_month_day date{day};
  hh_mm_ss time{instant - day};
  // Written digit by digit: a listing formats a time for every entry, and
  // printf's parsing of its format was a fair share of reading one.
  std::string text = "0000-00-00T00:00:00Z";
  // The offsets point at the zeros of the template, leaving its separators in place. 90061 seconds
  // becomes 1970-01-02T01:01:01Z.
  writeDigits(text.data(), static_cast<unsigned>(int(date.year())), 4);
  writeDigits(text.data() + 5, unsigned(date.month()), 2);
  writeDigits(text.data() + 8, unsigned(date.day()), 2);
  writeDigits(text.data() + 11, static_cast<unsigned>(time.hours().count()), 2);
  writeDigits(text.data() + 14, static_cast<unsigned>(time.minutes().count()), 2);
  writeDigits(text.data() + 17, static_cast<unsigned>(time.seconds().count()), 2);
  return text;
}

}  // namespace nimbrel::net

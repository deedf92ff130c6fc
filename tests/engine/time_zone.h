// The process's local time zone set for the length of a scope, so that what
// depends on local dates is tried where they differ from UTC's.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace nimbrel::test_support {

// UTC, and zones far enough east that most of a UTC day falls on the next
// local date. POSIX forms: they need no zone database.
inline constexpr const char* kZonesToTry[] = {"UTC0", "<+09>-9", "<+14>-14"};

// Sets TZ and re-reads it; the zone in force before comes back at the end.
// Set it while no other thread reads the zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace nimbrel::test_support

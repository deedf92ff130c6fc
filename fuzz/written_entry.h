// What the host gets of an entry a drive's answer gave: the entry written as
// the engine writes listings, then read back. The fuzz targets of the drives'
// answers check it is the entry itself.
#pragma once

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "nimbrel/net/http_date.h"
#include "nimbrel/net/json_reader.h"
#include "nimbrel/net/json_writer.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel::fuzz {

// The duration as a correctly rounding reader gets it from the written entry
// (Boost.JSON 1.81 may read a decimal one unit in the last place off).
inline double writtenDuration(std::string_view json) {
  constexpr std::string_view kMember = "\"duration\":";  // keys are written unescaped
  double duration = 0;
  if (auto at = json.find(kMember); at != std::string_view::npos) {
    std::from_chars(json.data() + at + kMember.size(), json.data() + json.size(), duration);
  }
  return duration;
}

inline bool sameEntry(const providers::Entry& a, const providers::Entry& b) {
  return a.ID == b.ID && a.Name == b.Name && a.IsDirectory == b.IsDirectory && a.Size == b.Size &&
         a.Modified == b.Modified && a.Created == b.Created && a.Width == b.Width &&
         a.Height == b.Height && a.Thumbnail == b.Thumbnail;
}

// Aborts unless the entry's times are RFC 3339 and it reads back whole.
inline void checkWrittenEntry(const providers::Entry& entry) {
  if (!net::parseRfc3339(entry.Modified) || !net::parseRfc3339(entry.Created)) std::abort();
  auto json = net::toJson(entry);
  auto written = net::parseJson(json, net::TrailingData::whitespaceOnly);
  providers::Entry read;
  if (!written || !net::bindJson(*written, read) || !sameEntry(read, entry) ||
      writtenDuration(json) != entry.Duration) {
    std::abort();
  }
}

}  // namespace nimbrel::fuzz

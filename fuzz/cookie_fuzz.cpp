// libFuzzer target for the cookie parsers: any input is read without a fault,
// what a Set-Cookie header yields holds no control character and a name, and
// what the date algorithm gives is a time it could have been written for.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrel/net/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel::net;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t kFirst = -11644473600;  // 1601-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  if (auto date = parseCookieDate(text); date && (*date < kFirst || *date > kLast)) std::abort();
  if (auto cookie = parseSetCookie(text)) {
    if (cookie->name.empty() || cookie->name.find('=') != std::string::npos) std::abort();
    for (char c : cookie->name + cookie->value + cookie->domain + cookie->path) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F || c == ';')
        std::abort();
    }
    if (!cookie->path.empty() && cookie->path.front() != '/') std::abort();
  }
  for (const auto& pair : parseCookieHeader(text)) {
    if (pair.name.empty() || pair.name.find_first_of(";=") != std::string::npos) std::abort();
  }
  return 0;
}

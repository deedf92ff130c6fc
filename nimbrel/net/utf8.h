// Telling valid UTF-8 from bytes that only look like it, for text from outside
// that is passed on as UTF-8.
#pragma once

#include <cstddef>

namespace nimbrel::net {

// The length of the valid UTF-8 sequence at p (2 to 4), or 0 when the bytes
// there are not one: stray continuation bytes, overlong forms, surrogates and
// code points above U+10FFFF all count as invalid, and so does a sequence
// that `end` cuts short.
[[nodiscard]] constexpr std::size_t utf8SequenceLength(const unsigned char* p,
                                                       const unsigned char* end) {
  auto within = [](unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
  };
  const auto left = static_cast<std::size_t>(end - p);
  const unsigned char lead = p[0];
  if (lead >= 0xC2 && lead <= 0xDF) {
    return left >= 2 && within(p[1], 0x80, 0xBF) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return left >= 3 && within(p[1], low, high) && within(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && within(p[1], low, high) && within(p[2], 0x80, 0xBF) &&
                   within(p[3], 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// How long a valid sequence that starts with `lead` is: 1 for ASCII, 2 to 4
// for a lead byte, 0 for a byte no sequence starts with.
[[nodiscard]] constexpr std::size_t utf8LengthOfLead(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace nimbrel::net

// libFuzzer target for the HTML reference decoder: any input decodes without
// a fault, valid UTF-8 stays valid UTF-8, text without "&" is left alone, and
// decoding grows text no more than its most growing reference does.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrel/net/html_references.h"

namespace {

bool validUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80                   ? 1
                         : lead >= 0xC2 && lead < 0xE0 ? 2
                         : lead >= 0xE0 && lead < 0xF0 ? 3
                         : lead >= 0xF0 && lead < 0xF5 ? 4
                                                       : 0;
    if (length == 0 || at + length > text.size()) return false;
    std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = nimbrel::net::decodeHtmlReferences(text);
  if (validUtf8(text) && !validUtf8(decoded)) std::abort();
  if (text.find('&') == std::string_view::npos && decoded != text) std::abort();
  // "&nGt;" (5 bytes) stands for 6 bytes of text; no reference grows more.
  if (decoded.size() * 5 > text.size() * 6) std::abort();
  return 0;
}

/*
 * Turns bytes into padded Base64 text and back, packing three bytes or four characters at a time
 * into a 24-bit group. Both directions share one alphabet: the encoder indexes it, and the decoder
 * looks characters up in its inverse, built at compile time. The decoder gives nothing at the
 * first group that breaks a rule, never a partial result.
 */
#include "keyward/base64.h"

#include <array>

namespace keyward {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks every character outside the alphabet, '=' included, so padding in the wrong place fails
// as a bad digit.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

}  // namespace

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t group = bytes[i] << 16;
    if (rest == 2) {
      group |= bytes[i + 1] << 8;
    }
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  // A non-empty text has at least 4 characters here, so reading the one before the last stays in
  // range.
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Only the last group may be short. "TQ==" has 2 digits and packs to 0x4D0000, which yields
    // the one byte 0x4D; "TR==" packs to 0x4D1000 and is refused for the bits left over.
    std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::int8_t value = 0;
      if (k < digits) {
        value = kValues[static_cast<unsigned char>(text[i + k])];
        if (value < 0) {
          return std::nullopt;
        }
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (digits >= 3) {
      bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    }
    if (digits == 4) {
      bytes.push_back(static_cast<std::uint8_t>(group));
    }
    // Bits the padding hides must be zero, or two texts would decode alike.
    if ((digits == 2 && (group & 0xFFFF) != 0) || (digits == 3 && (group & 0xFF) != 0)) {
      return std::nullopt;
    }
  }
  return bytes;
}

}  // namespace keyward

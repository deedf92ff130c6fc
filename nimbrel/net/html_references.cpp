#include "nimbrel/net/html_references.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace nimbrel::net {

namespace {

struct NamedReference {
  std::string_view name;  // without the "&"
  std::string_view text;
};

constexpr NamedReference kNamedReferences[] = {
#include "nimbrel/net/html_named_references.inc"
};

static_assert(std::ranges::is_sorted(kNamedReferences, {}, &NamedReference::name),
              "the generated table must be sorted for the binary search");

constexpr std::size_t kLongestName =
    std::ranges::max(kNamedReferences, {}, [](const auto& r) { return r.name.size(); }).name.size();

// What the standard reads 0x80 to 0x9F as (the windows-1252 characters);
// 0 where it keeps the value.
constexpr std::array<char32_t, 32> kC1Replacements = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool isAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int digitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const NamedReference* find(std::string_view name) {
  auto found = std::ranges::lower_bound(kNamedReferences, name, {}, &NamedReference::name);
  return found != std::end(kNamedReferences) && found->name == name ? found : nullptr;
}

// The reference whose name is the longest prefix of `rest` (the text after
// an "&"). Names are letters and digits with or without a final ";", so a
// name with ";" can only be the whole run of letters and digits.
const NamedReference* longestNamed(std::string_view rest) {
  std::size_t run = 0;
  while (run < rest.size() && run < kLongestName && isAsciiAlphanumeric(rest[run])) ++run;
  if (run < rest.size() && rest[run] == ';') {
    if (auto* found = find(rest.substr(0, run + 1))) return found;
  }
  for (auto length = run; length > 0; --length) {
    if (auto* found = find(rest.substr(0, length))) return found;
  }
  return nullptr;
}

char32_t replacementOf(std::uint32_t number) {
  if (number == 0 || number > 0x10FFFF || (number >= 0xD800 && number <= 0xDFFF)) {
    return kReplacementCharacter;
  }
  if (number >= 0x80 && number <= 0x9F && kC1Replacements[number - 0x80] != 0) {
    return kC1Replacements[number - 0x80];
  }
  return number;
}

struct NumericReference {
  char32_t character;
  std::size_t length;  // of the reference after "&#"
};

// `rest` is the text after "&#". Without digits there is no reference.
std::optional<NumericReference> numeric(std::string_view rest) {
  bool hex = !rest.empty() && (rest[0] == 'x' || rest[0] == 'X');
  int base = hex ? 16 : 10;
  std::size_t at = hex ? 1 : 0;
  auto first = at;
  std::uint32_t number = 0;
  for (; at < rest.size(); ++at) {
    int digit = digitValue(rest[at], base);
    if (digit < 0) break;
    // Held just past the largest code point, so long runs of digits cannot overflow.
    number = std::min<std::uint32_t>(number * base + digit, 0x110000);
  }
  if (at == first) return std::nullopt;
  if (at < rest.size() && rest[at] == ';') ++at;
  return NumericReference{replacementOf(number), at};
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string decodeHtmlReferences(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  while (!text.empty()) {
    auto amp = text.find('&');
    decoded.append(text.substr(0, amp));
    if (amp == std::string_view::npos) break;
    auto rest = text.substr(amp + 1);
    if (rest.starts_with('#')) {
      if (auto reference = numeric(rest.substr(1))) {
        appendUtf8(decoded, reference->character);
        text = rest.substr(1 + reference->length);
        continue;
      }
    } else if (auto* named = longestNamed(rest)) {
      decoded.append(named->text);
      text = rest.substr(named->name.size());
      continue;
    }
    decoded += '&';
    text = rest;
  }
  return decoded;
}

}  // namespace nimbrel::net

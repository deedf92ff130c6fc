// Small ASCII text helpers for protocol text (header names, schemes, hosts),
// where letter case and surrounding white space follow the ASCII rules only.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::net {

[[nodiscard]] constexpr char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr char toUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] inline std::string toLowerAscii(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered) c = toLowerAscii(c);
  return lowered;
}

[[nodiscard]] constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

// An RFC 9110 token, as methods and header names are: not empty, and only
// letters, digits and "!#$%&'*+-.^_`|~".
[[nodiscard]] constexpr bool isHttpToken(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (char c : text) {
    bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Whether text can stand as a header field's value: it holds no control byte
// but a horizontal tab. CR, LF and NUL can end or split the field's line, and
// peers refuse or cut a value at the others.
[[nodiscard]] constexpr bool isFieldValue(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// Without leading and trailing spaces, tabs and line ends.
[[nodiscard]] constexpr std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace nimbrel::net

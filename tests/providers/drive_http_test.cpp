#include "nimbrel/providers/drive_http.h"

#include <gtest/gtest.h>

namespace nimbrel::providers {
namespace {

using namespace std::string_view_literals;

TEST(ValidURL, AcceptsOnlyAbsoluteHttpUrlsWithAHostAndNoUserInformation) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.org/file", true},
      {"HTTPS://example.org/file", true},
      {"http://example.org:8080/a?b=c", true},
      {"http://127.0.0.1", true},
      {"ftp://example.org/file", false},
      {"https:///file", false},
      {"http:/file", false},
      {"/relative/path", false},
      {"example.org/file", false},
      {"https://user:secret@example.org/", false},
      {"https://user@example.org/", false},
      {"", false},
      {"https://exa mple.org/", false},
      // Drives hand out links with bytes a URI may not hold; they are sent escaped.
      {"https://example.org/Show [2020]/a b.mkv", true},
      {"https://example.org/中文/{a}|b^`\"?q=1 2#x y", true},
      {"https://example.org/100%", true},
      {"https://us er@example.org/", false},
      {"ftp://example.org/a b", false},
      // Escaping would make a control byte harmless on the wire, but not
      // where the link goes as it stands.
      {"https://dl.example/a\r\nX-Injected: 1", false},
      {"https://example.org/a\tb", false},
      {"https://example.org/a\x7F", false},
      {"https://example.org/\x1B[0m", false},
      {"https://example.org/a\0"sv, false},
  };
  for (const auto& [url, valid] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ValidURL(url), valid);
    EXPECT_EQ(parseValidURL(url).has_value(), valid);
  }
  EXPECT_EQ(parseValidURL("https://example.org/a b?q=x|y")->buffer(),
            "https://example.org/a%20b?q=x%7Cy");
  EXPECT_EQ(parseValidURL("https://example.org/a%20b")->buffer(), "https://example.org/a%20b");
}

TEST(Credentials, TrimWhiteSpaceOfAnyKindAtTheirEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\r\na=1\v\f", "a=1"},
      {"\u3000a=1\u00A0", "a=1"},
      {"\u2028\u200A\u202Fa=1\u205F\u1680\u0085", "a=1"},
      {"a=1\u3000b=2 c", "a=1\u3000b=2 c"},
      {"\u3000 \u3000", ""},
      {"\u200Ba=1", "\u200Ba=1"},  // a zero-width space is no white space
      {"a=\xE3\x80", "a=\xE3\x80"},
  };
  for (const auto& [pasted, trimmed] : cases) {
    SCOPED_TRACE(pasted);
    EXPECT_EQ(trimmedWhiteSpace(pasted), trimmed);
  }
}

}  // namespace
}  // namespace nimbrel::providers

/*
 * Checks the text rules for queries and URLs with tables of inputs and exact results, without any
 * network. Form encoding is tested in both directions, so a query that was written must read back
 * to the same values. Escaping is tested on whole URLs, where the authority must stay as it is.
 * Resolving a reference builds on that escaping and returns nothing when either the base or the
 * result could not be fetched.
 */
#include "nimbrel/net/url_text.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace nimbrel::net {
namespace {

TEST(FormEncoding, KeepsOnlyUnreservedBytesAndWritesSpaceAsPlus) {
  EXPECT_EQ(formEncode("aZ09-_.~"), "aZ09-_.~");
  // A space becomes a plus, so a real plus must become %2B or the two could not be told apart when
  // read back.
  EXPECT_EQ(formEncode("a b&c=d/e+f%"), "a+b%26c%3Dd%2Fe%2Bf%25");
  EXPECT_EQ(formEncode("中"), "%E4%B8%AD");
  // The length of 2 keeps the NUL in the view. Bytes are encoded one at a time, valid UTF-8 or
  // not.
  EXPECT_EQ(formEncode(std::string_view("\0\xff", 2)), "%00%FF");
}

TEST(FormEncoding, QueryKeepsTheMembersOrder) {
  // A std::map hands over its members sorted by byte, and "_" sorts before the letters "f" and
  // "p". The vector below is not sorted, so "z" stays first, and its empty value still writes the
  // equals sign.
  std::map<std::string, std::string> sorted{{"pr", "ucpro"}, {"_page", "1"}, {"fr", "pc"}};
  EXPECT_EQ(formQuery(sorted), "_page=1&fr=pc&pr=ucpro");
  std::vector<std::pair<std::string, std::string>> given{{"z", ""}, {"a b", "x&y"}};
  EXPECT_EQ(formQuery(given), "z=&a+b=x%26y");
}

TEST(FormEncoding, ValuesReadBackAsTheyWereWritten) {
  std::vector<std::pair<std::string, std::string>> written{
      {"account_id", "a&b=c"}, {"path", "/Season 1/第 01 集 100%+.mkv"}, {"purpose", ""}};
  auto query = formQuery(written);
  for (const auto& [name, value] : written) {
    SCOPED_TRACE(name);
    EXPECT_EQ(formValue(query, name), value);
  }
  EXPECT_EQ(formValue(query, "file_id"), std::nullopt);

  struct Case {
    std::string_view query;
    std::optional<std::string> value;
  };
  // Names match as a whole after decoding, so "i%64" is id and "idx" is not. The first usable
  // member wins, one with a broken escape such as %zz is passed over, and a name without an equals
  // sign has an empty value, unlike a missing name.
  const Case cases[] = {
      {"id=first&id=second", "first"}, {"id", ""},
      {"id=%zz&id=good", "good"},      {"i%64=escaped+name", "escaped name"},
      {"x=1&&id=%E4%B8%AD", "中"},     {"idx=1&=2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(formValue(c.query, "id"), c.value);
  }
}

TEST(UnsafeURIBytes, AreEscapedAfterTheAuthorityOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Brackets stay in an IPv6 host but are escaped in a path. A percent sign is kept only before
  // two hex digits: %41 stays, while %zz becomes %25zz and %4 becomes %254.
  const Case cases[] = {
      {"/Show%20[2020]/S01%20E01.mkv", "/Show%20%5B2020%5D/S01%20E01.mkv"},
      {"http://host/dav/sub dir 中/", "http://host/dav/sub%20dir%20%E4%B8%AD/"},
      {"http://[::1]:8080/a[1]", "http://[::1]:8080/a%5B1%5D"},
      {"//[::1]/x y", "//[::1]/x%20y"},
      {"Film |{}^\"`\\<>.mkv", "Film%20%7C%7B%7D%5E%22%60%5C%3C%3E.mkv"},
      {"/100% Pure/%41%zz%4", "/100%25%20Pure/%41%25zz%254"},
      {"/a?q=x y#frag ment", "/a?q=x%20y#frag%20ment"},
      {"https://host/already%20fine", "https://host/already%20fine"},
      {"rel:ative/x y", "rel:ative/x%20y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeUnsafeURIBytes(c.in), c.out);
  }
}

TEST(ReferenceResolution, EscapesThenResolvesAgainstTheBase) {
  struct Case {
    std::string_view reference;
    std::optional<std::string_view> resolved;
  };
  // An empty reference yields the base with its query, and an unclosed IPv6 bracket yields
  // nothing.
  const Case cases[] = {
      {"next.mkv?x=1", "https://d.example/a/next.mkv?x=1"},
      {"/b/S01 [2020].mkv", "https://d.example/b/S01%20%5B2020%5D.mkv"},
      {"//cdn.example/f#part", "https://cdn.example/f#part"},
      {"http://other.example:8080/", "http://other.example:8080/"},
      {"", "https://d.example/a/film?token=1"},
      {"http://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto resolved = resolveReference("https://d.example/a/film?token=1", c.reference);
    // Both sides must agree on having a value before either is read, so the dereference of the
    // expected one below is valid.
    ASSERT_EQ(resolved.has_value(), c.resolved.has_value());
    if (resolved) {
      EXPECT_EQ(resolved->buffer(), *c.resolved);
    }
  }
}

// Only from a base, and to a URL, that could be fetched does a reference
// lead anywhere. Resolved otherwise, a path that loses its dot segments
// could read back as an authority or a port.
TEST(ReferenceResolution, NeedsURLsThatCouldBeFetched) {
  // In the first five pairs the base is at fault. In the last five the base is sound, and the
  // reference leads to something that cannot be fetched.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"t:.///:.", ""},
      {"p://:./0", ""},
      {"mailto:someone", "#x"},
      {"file:///tmp/a", "b"},
      {"h://e:e/../.", ""},
      {"https://d.example/", "l://:./0"},
      {"https://d.example/", "//e:e/x"},
      {"https://d.example/", "https:.///evil.example/a"},
      {"https://d.example/", "l:=/../."},
      {"https://d.example/", "mailto:someone"},
  };
  for (const auto& [base, reference] : cases) {
    SCOPED_TRACE(testing::Message() << base << " " << reference);
    EXPECT_FALSE(resolveReference(base, reference));
  }
}

}  // namespace
}  // namespace nimbrel::net

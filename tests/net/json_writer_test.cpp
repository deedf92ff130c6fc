/*
 * Checks the path from C++ values to JSON text. JsonWriter appends tokens to a string owned by the
 * caller, and toJson builds on the same text rules for whole values and for records described by
 * JsonFields tables. The first tests fix the exact bytes for strings, numbers and separators, then
 * member order and the omission of empty fields. Two tests close the loop by reading the output
 * back, numbers through strtod and records through parseJson and bindJson.
 */
#include "nimbrel/net/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace nimbrel::net {
namespace {

// Defaulted equality covers every member, so the read-back test notices any field that is lost or
// altered.
struct Item {
  std::string id;
  std::string created;
  std::int64_t width = 0;
  double duration = 0;
  bool hidden = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> headers;
  boost::json::value extra;
  bool operator==(const Item&) const = default;
};

struct Listing {
  std::string zone;
  std::vector<Item> items;
  Item first;
  bool operator==(const Listing&) const = default;
};

}  // namespace

template <>
struct JsonFields<Item> {
  // Only "id" lacks omitEmpty, so a default Item is written as {"id":""} instead of an empty
  // object.
  static constexpr auto fields = std::tuple{
      jsonField("id", &Item::id),
      jsonField("created", &Item::created, omitEmpty),
      jsonField("width", &Item::width, omitEmpty),
      jsonField("duration", &Item::duration, omitEmpty),
      jsonField("hidden", &Item::hidden, omitEmpty),
      jsonField("tags", &Item::tags, omitEmpty),
      jsonField("headers", &Item::headers, omitEmpty),
      jsonField("extra", &Item::extra, omitEmpty),
  };
};

// Sorted by bytes the names would run first, items, zone, so this order shows that records aren't
// sorted as JSON objects are. With no omitEmpty, a default "first" is still written.
template <>
struct JsonFields<Listing> {
  // Declared out of byte order on purpose: records keep their table's order.
  static constexpr auto fields =
      std::tuple{jsonField("zone", &Listing::zone), jsonField("items", &Listing::items),
                 jsonField("first", &Listing::first)};
};

namespace {

// The temporary writer appends straight to out, and no closing call is needed before out is read.
std::string writeString(std::string_view text) {
  std::string out;
  JsonWriter(out).string(text);
  return out;
}

std::string writeNumber(double number) {
  std::string out;
  JsonWriter(out).number(number);
  return out;
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"云盘连接验证失败。", R"("云盘连接验证失败。")"},
      {"é 𝄞", "\"é 𝄞\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      // Invalid UTF-8: one U+FFFD for each byte that starts no valid sequence.
      {"\xff", "\"\xEF\xBF\xBD\""},
      {"a\xc3", "\"a\xEF\xBF\xBD\""},                                // cut short
      {"\xc3(", "\"\xEF\xBF\xBD(\""},                                // bad continuation
      {"\x80x", "\"\xEF\xBF\xBDx\""},                                // stray continuation
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"\xe2\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a separator's prefix, cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.in);
    EXPECT_EQ(writeString(c.in), c.out);
    // Uses the replacement character in the expected text as the sign of invalid input. This works
    // only while no row has a genuine U+FFFD in its input, since that would be valid and still
    // appear in the output.
    EXPECT_EQ(isValidUtf8(c.in), c.out.find("\xEF\xBF\xBD") == std::string_view::npos);
  }
}

TEST(JsonWriter, FormatsNumbers) {
  struct Case {
    double in;
    std::string_view out;
  };
  // Apart from zero, magnitudes from 1e-6 up to but not including 1e21 are written without an
  // exponent: 1e20 gets all its zeros and 1e21 becomes "1e+21". Small exponents have two digits,
  // as in "1e-07". NaN and the infinities have no JSON form and become null.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {9.99e-7, "9.99e-07"},
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {-1234.5e-9, "-0.0000012345"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "value: " << c.in);
    EXPECT_EQ(writeNumber(c.in), c.out);
  }
}

TEST(JsonWriter, NumbersReadBackExactly) {
  // The fixed seed makes each run test the same values, so a failure can be repeated.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    // Reinterpreting random bits reaches the whole range of exponents, which drawing from a
    // numeric interval would hardly do.
    double value = std::bit_cast<double>(random());
    // These are written as null, which strtod can't read back.
    if (!std::isfinite(value)) continue;
    std::string text = writeNumber(value);
    SCOPED_TRACE(text);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value);
  }
}

TEST(JsonWriter, WritesTokensWithSeparators) {
  // Existing content must stay, and must not cause a comma before the first token.
  std::string out = "prefix:";
  JsonWriter writer(out);
  writer.beginObject();
  writer.key("a");
  writer.beginArray();
  writer.integer(INT64_MIN);
  writer.integer(UINT64_MAX);
  // Small integer types must come out as numbers: the unsigned char is written as 200, not as a
  // character.
  writer.integer(static_cast<short>(-3));
  writer.integer(static_cast<unsigned char>(200));
  // Closing an empty container must return to the outer array's state, or the comma before the
  // next element would be lost.
  writer.beginArray();
  writer.endArray();
  writer.beginObject();
  writer.endObject();
  writer.boolean(true);
  writer.null();
  writer.endArray();
  // Names go through the same escaping as string values.
  writer.key("<b>");
  writer.string("x");
  writer.endObject();
  EXPECT_EQ(out,
            R"(prefix:{"a":[-9223372036854775808,18446744073709551615,-3,200,[],{},true,null],)"
            R"("\u003cb\u003e":"x"})");
}

TEST(JsonWriter, AssembledValuesSortMembersByNameBytes) {
  // The empty name sorts first, "B" before the lowercase names, "credential" before the longer
  // name it begins, and "é" last because its first UTF-8 byte is above ASCII. Nested objects are
  // sorted too, but array elements keep their order.
  auto value = boost::json::parse(R"({
    "name": 1, "credential_revision": 2, "credential": 3, "B": 4, "é": 5, "": 6,
    "nested": [{"z": null, "a": [1.5, "s"], "m": {"y": true, "x": false}}]
  })");
  EXPECT_EQ(toJson(value),
            R"({"":6,"B":4,"credential":3,"credential_revision":2,"name":1,)"
            R"("nested":[{"a":[1.5,"s"],"m":{"x":false,"y":true},"z":null}],"é":5})");
}

// Designated initialisers that skip members draw -Wmissing-field-initializers
// from g++ 12, so test records are built by editing a default one.
template <class Edit>
Item makeItem(Edit edit) {
  // The edit must take the item by reference; a callable taking it by value would change a copy
  // and leave the default here.
  Item item;
  edit(item);
  return item;
}

TEST(JsonWriter, RecordsKeepDeclaredOrderAndOmitEmptyFields) {
  struct Case {
    Item item;
    std::string_view out;
  };
  // Negative zero counts as empty, so that duration is dropped. An empty array in "extra" is
  // written, whereas an empty "tags" is not.
  const Case cases[] = {
      {Item{}, R"({"id":""})"},
      {makeItem([](Item& i) {
         i.id = "x";
         i.created = "2024-01-01T00:00:00Z";
         i.width = -1;
         i.duration = 0.5;
         i.hidden = true;
         i.tags = {"t"};
         // Listed as b then a, but std::map iterates by key, so "a" is written first.
         i.headers = {{"b", "2"}, {"a", "1"}};
         i.extra = boost::json::parse(R"({"y":1,"x":2})");
       }),
       R"({"id":"x","created":"2024-01-01T00:00:00Z","width":-1,"duration":0.5,"hidden":true,)"
       R"("tags":["t"],"headers":{"a":"1","b":"2"},"extra":{"x":2,"y":1}})"},
      {makeItem([](Item& i) { i.duration = -0.0; }), R"({"id":""})"},
      {makeItem([](Item& i) { i.extra = boost::json::array{}; }),  // only null is empty
       R"({"id":"","extra":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(toJson(c.item), c.out);
  }

  // Omission applies inside nested records as well: the first item shows only its id, the second
  // adds its width.
  Listing listing;
  listing.zone = "z";
  listing.items = {makeItem([](Item& i) { i.id = "1"; }), makeItem([](Item& i) {
                     i.id = "2";
                     i.width = 3;
                   })};
  EXPECT_EQ(toJson(listing),
            R"({"zone":"z","items":[{"id":"1"},{"id":"2","width":3}],"first":{"id":""}})");
}

TEST(JsonWriter, RecordsReadBackThroughTheSameTable) {
  Listing listing;
  // Holds <, & and > plus the bytes of U+2028, all of which the writer escapes and the parser must
  // restore.
  listing.zone = "<zone & \xe2\x80\xa8>";
  listing.items = {makeItem([](Item& i) {
    i.id = "1";
    i.created = "c";
    // Would not survive a detour through double, which can't represent this value exactly.
    i.width = INT64_MAX;
    i.duration = 1e-7;
    // The empty string must survive as an element, because omitEmpty looks at the whole vector and
    // not at what it holds.
    i.tags = {"a", ""};
    i.headers = {{"k", "v"}};
    // Likewise a null deep inside "extra" is kept; only an "extra" that is itself null is left
    // out.
    i.extra = boost::json::parse(R"({"n":[1,{"m":null}]})");
  })};
  listing.first = makeItem([](Item& i) {
    i.id = "中";
    i.hidden = true;
  });
  auto parsed = parseJson(toJson(listing), TrailingData::whitespaceOnly);
  ASSERT_TRUE(parsed) << parsed.error().detail;
  // Must start as a default record: omitted fields aren't in the text, so they match the original
  // only through their defaults.
  Listing back;
  auto bound = bindJson(*parsed, back);
  ASSERT_TRUE(bound) << bound.error().detail;
  EXPECT_EQ(back, listing);
}

}  // namespace
}  // namespace nimbrel::net

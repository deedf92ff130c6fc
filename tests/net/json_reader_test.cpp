/*
 * Checks how JSON text becomes typed records in two stages: parseJson turns text into a
 * boost::json::value, and bindJson copies that value into a struct. The structs describe
 * themselves through JsonFields specialisations, which pair JSON names with member pointers. The
 * parsing tests call parseJson directly to pin down trailing data, nesting and size limits. Most
 * binding tests go through the local helper bind, which runs both stages on a fresh Sample and
 * hands back whichever error came first. Tables of small texts then fix name matching, null
 * handling, error paths and integer ranges.
 */
#include "nimbrel/net/json_reader.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nimbrel::net {
namespace {

// Defaulted equality lets tests compare whole objects and vectors of them. As an aggregate it can
// be written inline, as in Inner{"in", 7}.
struct Inner {
  std::string label;
  std::int32_t count = 0;
  bool operator==(const Inner&) const = default;
};

// Holds a member for each kind of target the tests bind: strings, bool, narrow and wide integers,
// double, a nested record, containers and an unconverted JSON value. Initialisers give the scalars
// known values, so a test can tell an untouched field from a bound one.
struct Sample {
  std::string id;
  std::string upperId;
  std::string name;
  bool flag = false;
  std::int8_t tiny = 0;
  std::uint16_t port = 0;
  std::int64_t big = 0;
  std::uint64_t huge = 0;
  double ratio = 0;
  Inner inner;
  std::vector<Inner> items;
  std::vector<std::string> tags;
  std::map<std::string, std::string> headers;
  boost::json::value raw;
};

}  // namespace

// The unnamed namespace is closed around the specialisations because a template can't be
// specialised from inside a namespace that doesn't enclose it. They must also precede the first
// use that would instantiate JsonFields for these types.
template <>
struct JsonFields<Inner> {
  static constexpr auto fields =
      std::tuple{jsonField("label", &Inner::label), jsonField("count", &Inner::count)};
};

template <>
struct JsonFields<Sample> {
  // "id" and "ID" differ only in case, and "id" comes first. The name matching test depends on
  // both facts to tell an exact match from a folded one.
  static constexpr auto fields =
      std::tuple{jsonField("id", &Sample::id),           jsonField("ID", &Sample::upperId),
                 jsonField("name", &Sample::name),       jsonField("flag", &Sample::flag),
                 jsonField("tiny", &Sample::tiny),       jsonField("port", &Sample::port),
                 jsonField("big", &Sample::big),         jsonField("huge", &Sample::huge),
                 jsonField("ratio", &Sample::ratio),     jsonField("inner", &Sample::inner),
                 jsonField("items", &Sample::items),     jsonField("tags", &Sample::tags),
                 jsonField("headers", &Sample::headers), jsonField("raw", &Sample::raw)};
};

namespace {

// Runs both stages and passes on the error of either, so a failed result alone doesn't tell which
// stage refused the text. Members absent from the text keep the defaults of the new Sample.
Result<Sample> bind(std::string_view text) {
  auto value = parseJson(text, TrailingData::whitespaceOnly);
  if (!value) return std::unexpected(value.error());
  Sample sample;
  if (auto bound = bindJson(*value, sample); !bound) return std::unexpected(bound.error());
  return sample;
}

TEST(ParseJson, TrailingDataAndMalformedInput) {
  struct Case {
    std::string_view text;
    bool okWhitespaceOnly;
    bool okIgnored;
  };
  // Texts such as "{}{}" separate the two modes: whitespaceOnly refuses the second object, while
  // ignored stops after the first. Empty and blank texts fail in both, since there is no first
  // value to return.
  const Case cases[] = {
      {"{}", true, true},
      {"{} \t\r\n", true, true},
      {"null", true, true},
      {"123", true, true},  // a number that ends with the input
      {"{}{}", false, true},
      {"{} garbage", false, true},
      {"[1] [2]", false, true},
      {"", false, false},
      {" \n ", false, false},
      {"{\"a\":", false, false},
      {"[1,2,]", false, false},
      {"{'a':1}", false, false},
      {"\"\xff\"", false, false},  // invalid UTF-8 inside a string
      {"// comment\n{}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: " << c.text);
    for (auto [mode, ok] : {std::pair{TrailingData::whitespaceOnly, c.okWhitespaceOnly},
                            std::pair{TrailingData::ignored, c.okIgnored}}) {
      auto result = parseJson(c.text, mode);
      EXPECT_EQ(result.has_value(), ok) << "mode " << static_cast<int>(mode);
      // error() may be read only when there is no value, hence the guard.
      if (!result) {
        EXPECT_EQ(result.error().kind, FailureKind::malformed);
      }
    }
  }
}

TEST(ParseJson, IgnoredModeReturnsTheFirstValue) {
  // Both objects use the key "a", so merging them or keeping the last one would give 2 and fail
  // the comparison.
  auto result = parseJson(R"({"a":[1,"x"]}{"a":2} trailing)", TrailingData::ignored);
  ASSERT_TRUE(result) << result.error().detail;
  EXPECT_EQ(*result, boost::json::parse(R"({"a":[1,"x"]})"));
}

TEST(ParseJson, NestingIsBounded) {
  // Depth counts open brackets: nested(2) gives "[[]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: exactly kJsonMaxDepth levels parse, and one more is reported as
  // malformed rather than tooLarge.
  EXPECT_TRUE(parseJson(nested(kJsonMaxDepth), TrailingData::whitespaceOnly));
  auto tooDeep = parseJson(nested(kJsonMaxDepth + 1), TrailingData::whitespaceOnly);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().kind, FailureKind::malformed);
}

TEST(ParseJson, SizeLimit) {
  // This text is 12 bytes long, so a limit of 12 accepts it and a limit of 11 doesn't.
  const std::string text = R"({"name":"x"})";
  EXPECT_TRUE(parseJson(text, TrailingData::whitespaceOnly, text.size()));
  auto over = parseJson(text, TrailingData::whitespaceOnly, text.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FailureKind::tooLarge);
  // The limit is on the text, not the value: trailing bytes count too.
  EXPECT_FALSE(parseJson(text + "   ", TrailingData::ignored, text.size()));
}

TEST(ParseJson, WhatAParseHoldsIsBounded) {
  // Tiny objects cost ten times their text and more.
  auto tinyObjects = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += R"({"a":1},)";
    // Turns the last comma into the closing bracket, so a count of 2 gives [{"a":1},{"a":1}]. The
    // count must be at least 1, or the opening bracket itself would be overwritten.
    text.back() = ']';
    return text;
  };
  // With its comma an object takes 8 bytes of text, so the text is only about an eighth of
  // kJsonMaxParsedBytes. The count leaves 64 bytes of the bound for each object, which must prove
  // too little; the later count leaves 256, which must be enough.
  auto over = parseJson(tinyObjects(kJsonMaxParsedBytes / 64), TrailingData::ignored);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, FailureKind::tooLarge);

  // The bound is the parse's only: copies made from the value later (they
  // share its memory resource) are never refused.
  auto under = parseJson(tinyObjects(kJsonMaxParsedBytes / 256), TrailingData::ignored);
  ASSERT_TRUE(under.has_value());
  // Parentheses matter: braces would build a two-element vector holding the number 3 and one copy.
  std::vector<boost::json::value> copies(3, *under);
  EXPECT_EQ(copies.back().as_array().size(), kJsonMaxParsedBytes / 256);
}

TEST(BindJson, BindsEveryFieldType) {
  // Integers sit at the ends of their ranges, and huge is above INT64_MAX, so it can't pass
  // through a signed type. The integer 3 must widen to a double, and unknown members must be
  // skipped both at the top and inside "inner".
  auto sample = bind(R"({
    "id": "a", "name": "中文", "flag": true, "tiny": -128, "port": 65535,
    "big": -9223372036854775808, "huge": 18446744073709551615, "ratio": 3,
    "inner": {"label": "in", "count": 7, "extra": [1, 2]},
    "items": [{"label": "x"}, null, {"count": 2}],
    "tags": ["t1", "t2"],
    "headers": {"Cookie": "c=1", "Referer": null},
    "raw": {"any": [true, 1.5]},
    "unknown": {"deep": [1]}
  })");
  ASSERT_TRUE(sample) << sample.error().detail;
  EXPECT_EQ(sample->id, "a");
  EXPECT_EQ(sample->name, "中文");
  EXPECT_TRUE(sample->flag);
  EXPECT_EQ(sample->tiny, -128);
  EXPECT_EQ(sample->port, 65535);
  EXPECT_EQ(sample->big, INT64_MIN);
  EXPECT_EQ(sample->huge, UINT64_MAX);
  EXPECT_EQ(sample->ratio, 3.0);
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // separate macro arguments.
  EXPECT_EQ(sample->inner, (Inner{"in", 7}));
  // A null element still takes its place in the vector as a default Inner, so the later element
  // stays at index 2.
  EXPECT_EQ(sample->items, (std::vector<Inner>{{"x", 0}, {}, {"", 2}}));
  EXPECT_EQ(sample->tags, (std::vector<std::string>{"t1", "t2"}));
  // A null map value keeps its key, with an empty string.
  EXPECT_EQ(sample->headers,
            (std::map<std::string, std::string>{{"Cookie", "c=1"}, {"Referer", ""}}));
  EXPECT_EQ(sample->raw, boost::json::parse(R"({"any":[true,1.5]})"));
}

TEST(BindJson, NameMatchingDuplicatesAndNull) {
  struct Case {
    std::string_view text;
    std::string id, upperId, name;
  };
  // "Id" matches neither name exactly, so it falls to the first table entry that matches when case
  // is ignored. Among duplicates the later one in the text wins, even when the earlier is the
  // exact match: "name" then "NAME" leaves "b".
  const Case cases[] = {
      {R"({"id":"exact"})", "exact", "", ""},
      {R"({"ID":"exact"})", "", "exact", ""},  // an exact match beats an earlier folded one
      {R"({"Id":"folded"})", "folded", "", ""},
      {R"({"NAME":"folded"})", "", "", "folded"},
      {R"({"name ":"x","nam":"y","naMe_":"z"})", "", "", ""},  // near misses are ignored
      {R"({"name":"a","name":"b"})", "", "", "b"},
      {R"({"name":"a","NAME":"b"})", "", "", "b"},
      {R"({"NAME":"b","name":"a"})", "", "", "a"},
      {R"({"name":"a","Name":null})", "", "", ""},  // null resets a field an earlier duplicate set
      {R"({"name":null})", "", "", ""},
      {R"({"n\u0061me":"escaped"})", "", "", "escaped"},  // names compare after unescaping
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: " << c.text);
    auto sample = bind(c.text);
    ASSERT_TRUE(sample) << sample.error().detail;
    EXPECT_EQ(sample->id, c.id);
    EXPECT_EQ(sample->upperId, c.upperId);
    EXPECT_EQ(sample->name, c.name);
  }
}

TEST(BindJson, NullValueLeavesTheRecordAlone) {
  Sample sample;
  sample.name = "kept";
  // Calls bindJson directly because bind starts from a new Sample and couldn't show that an
  // existing value survives. A null for the whole record succeeds and changes nothing, unlike a
  // null member, which resets its field.
  ASSERT_TRUE(bindJson(boost::json::value(nullptr), sample));
  EXPECT_EQ(sample.name, "kept");
}

TEST(BindJson, NestedNullAndLaterDuplicatesReplaceWholeValues) {
  // Merging would leave inner as {"a", 2} and tags with three elements. The folded duplicates
  // "TAGS" and "Headers" replace values just as exact ones do.
  auto sample = bind(R"({"inner":{"label":"a","count":1},"inner":{"count":2},
                         "tags":["x","y"],"TAGS":["z"],"headers":{"a":"1"},"Headers":null})");
  ASSERT_TRUE(sample) << sample.error().detail;
  EXPECT_EQ(sample->inner, (Inner{"", 2}));  // not merged with the earlier object
  EXPECT_EQ(sample->tags, std::vector<std::string>{"z"});
  EXPECT_TRUE(sample->headers.empty());
}

TEST(BindJson, WrongTypesNameTheMember) {
  struct Case {
    std::string_view text;
    std::string_view path;
  };
  // Paths join nested names with dots, give array positions from zero and quote map keys in
  // brackets; a wrong top-level type has no member to name. For ratio, 1e400 gets through parsing
  // and is refused only when bound, which is why its error can name the member.
  const Case cases[] = {
      {R"({"name":1})", "JSON member name:"},
      {R"({"name":true})", "JSON member name:"},
      {R"({"flag":"true"})", "JSON member flag:"},
      {R"({"flag":1})", "JSON member flag:"},
      {R"({"tiny":"1"})", "JSON member tiny:"},
      {R"({"big":false})", "JSON member big:"},
      {R"({"ratio":"1.5"})", "JSON member ratio:"},
      {R"({"ratio":1e400})", "JSON member ratio:"},
      {R"({"inner":[]})", "JSON member inner:"},
      {R"({"inner":{"count":"secret-value"}})", "JSON member inner.count:"},
      {R"({"items":{}})", "JSON member items:"},
      {R"({"items":[{},{"label":5}]})", "JSON member items[1].label:"},
      {R"({"tags":["a",1]})", "JSON member tags[1]:"},
      {R"({"headers":["a"]})", "JSON member headers:"},
      {R"({"headers":{"Cookie":1}})", "JSON member headers[\"Cookie\"]:"},
      {R"({"ID":{}})", "JSON member ID:"},
      {R"([])", "JSON value:"},
      {R"("text")", "JSON value:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: " << c.text);
    auto sample = bind(c.text);
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error().kind, FailureKind::malformed);
    // The expected prefix includes the colon, so an error on "inner" can't pass for one on
    // "inner.count". The wording after it is left free.
    EXPECT_TRUE(sample.error().detail.starts_with(c.path)) << sample.error().detail;
    // The message may say where the mismatch is but must not repeat the offending text.
    EXPECT_EQ(sample.error().detail.find("secret-value"), std::string::npos);
  }
}

TEST(BindJson, IntegersMustBeIntegralAndInRange) {
  // Rows fill these in order, so "true, 0, 0, 65535" means tiny 0, big 0 and port 65535; values
  // left out are expected to be 0.
  struct Case {
    std::string_view text;
    bool ok;
    std::int64_t tiny = 0, big = 0;
    std::uint64_t port = 0, huge = 0;
  };
  // Range is checked after conversion: 1e2 is 100 and fits tiny, 1e3 is 1000 and doesn't. For
  // doubles 2^53 is still accepted, while 2^63 written with ".0" is refused for huge although a
  // uint64 could hold it.
  const Case cases[] = {
      {R"({"tiny":127})", true, 127},
      {R"({"tiny":-128})", true, -128},
      {R"({"tiny":128})", false},
      {R"({"tiny":-129})", false},
      {R"({"port":65535})", true, 0, 0, 65535},
      {R"({"port":65536})", false},
      {R"({"port":-1})", false},
      {R"({"huge":-1})", false},
      {R"({"huge":18446744073709551615})", true, 0, 0, 0, UINT64_MAX},
      {R"({"huge":18446744073709551616})", false},   // parsed as a double of 2^64
      {R"({"huge":9223372036854775808.0})", false},  // doubles beyond 2^53 are inexact
      {R"({"big":9007199254740992.0})", true, 0, 9007199254740992},
      {R"({"big":9223372036854775807})", true, 0, INT64_MAX},
      {R"({"big":9223372036854775808})", false},
      {R"({"big":-9223372036854775809})", false},
      {R"({"big":1.0})", true, 0, 1},  // integral doubles are accepted
      {R"({"big":1e3})", true, 0, 1000},
      {R"({"big":-0.0})", true, 0, 0},
      {R"({"big":1.5})", false},
      {R"({"big":-0.5})", false},
      {R"({"big":1e30})", false},
      {R"({"big":1e400})", false},
      {R"({"tiny":1e2})", true, 100},
      {R"({"tiny":1e3})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: " << c.text);
    auto sample = bind(c.text);
    // The message picks an empty string on success because error() may not be read then.
    ASSERT_EQ(sample.has_value(), c.ok) << (sample ? "" : sample.error().detail);
    if (!sample) continue;
    // Comparing all four fields also shows that binding one leaves the others at zero.
    EXPECT_EQ(sample->tiny, c.tiny);
    EXPECT_EQ(sample->big, c.big);
    EXPECT_EQ(sample->port, c.port);
    EXPECT_EQ(sample->huge, c.huge);
  }
}

}  // namespace
}  // namespace nimbrel::net

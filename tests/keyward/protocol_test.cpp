/*
 * Pins the text format between host and helper: Base64, the accepted account ID form, request
 * decoding and response encoding. These functions need no platform, so inputs and expected results
 * are mostly literal values compared directly. Decoding is tested both for what it takes and for
 * what it must refuse; a refused request gives invalidRequest whatever the fault.
 */
#include "keyward/protocol.h"

#include <gtest/gtest.h>

#include "keyward/base64.h"
#include "keyward/uuid.h"

namespace keyward {
namespace {

constexpr std::string_view kAccount = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Three bytes make four characters; one byte left over ends in two padding signs, two in one. FB
// FF BF splits into the six-bit values 62, 63, 62, 63, the two symbols in which the standard and
// URL-safe alphabets differ.
TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
  EXPECT_EQ(encodeBase64(bytesOf("")), "");
  EXPECT_EQ(encodeBase64(bytesOf("f")), "Zg==");
  EXPECT_EQ(encodeBase64(bytesOf("fo")), "Zm8=");
  EXPECT_EQ(encodeBase64(bytesOf("foo")), "Zm9v");
  EXPECT_EQ(encodeBase64(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
  // 100 bytes encode to 136 characters, longer than the 76 at which MIME encoders break lines.
  EXPECT_EQ(encodeBase64(Bytes(100, 0)).find('\n'), std::string::npos);
}

// A byte string has one accepted spelling. In Zg== the last character is 32, binary 100000, and
// its low four bits are unused; Zh== has 33, which sets one of them, and a lenient decoder would
// read both as f. Zm9= fails likewise, with 61 where the low two bits must be zero.
TEST(Base64, DecodesOnlyStrictStandardText) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"Zg", std::nullopt},     // padding missing
      {"Zg=", std::nullopt},    // padding short
      {"Zg===", std::nullopt},  // padding long
      {"Zh==", std::nullopt},   // bits hidden by the padding are set
      {"Zm9=", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Zm9v\n", std::nullopt},    // line break
      {"Zm 9v", std::nullopt},     // white space
      {"-_-_", std::nullopt},      // URL-safe alphabet
      {"====", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decodeBase64(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
    if (decoded) {
      EXPECT_EQ(*decoded, bytesOf(*c.bytes));
    }
  }
  // Covers all byte values and, since 256 is 85 groups of three plus one, the padded end as well.
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(decodeBase64(encodeBase64(all)), all);
}

// The refused texts include near misses of kAccount: one lower-case letter, one digit too few or
// too many, a plus sign for a hyphen, a letter outside hex.
TEST(CanonicalUUID, OnlyUpperCaseHyphenatedForm) {
  const std::pair<std::string_view, bool> cases[] = {
      {kAccount, true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true},
      {"6f9619ff-8b86-d011-b42d-00c04fc964ff", false},
      {"6F9619FF-8B86-D011-B42D-00C04FC964Ff", false},
      {"6F9619FF8B86D011B42D00C04FC964FF", false},
      {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", false},
      {"6F9619FF-8B86-D011-B42D-00C04FC964F", false},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FFF", false},
      {"6F9619FF-8B86-D011-B42D+00C04FC964FF", false},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FG", false},
      {"", false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isCanonicalUUID(text), accepted);
  }
}

std::string request(std::string_view members) {
  return "{" + std::string(members) + "}";
}

// Member order is free and unknown members are ignored, as the save shows. A null record counts as
// absent, so the remove that carries one is accepted.
TEST(DecodeRequest, AcceptsTheThreeOperations) {
  auto load = decodeRequest(request(
      R"("version":1,"operation":"load","account_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF")"));
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->operation, Operation::load);
  EXPECT_EQ(load->accountID, kAccount);
  EXPECT_FALSE(load->record.has_value());

  auto save = decodeRequest(request(
      R"("record":"c2VjcmV0","account_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","operation":"save","version":1,"extra":{"x":[1]})"));
  ASSERT_TRUE(save.has_value());
  EXPECT_EQ(save->operation, Operation::save);
  EXPECT_EQ(save->record, bytesOf("secret"));

  auto remove = decodeRequest(request(
      R"("version":1,"operation":"remove","account_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","record":null)"));
  ASSERT_TRUE(remove.has_value());
  EXPECT_EQ(remove->operation, Operation::remove);
  EXPECT_FALSE(remove->record.has_value());
}

// An unknown member holding `levels` nested arrays, under the request object.
std::string loadWithNestedMember(std::size_t levels) {
  return request(
      R"("version":1,"operation":"load","account_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
      R"("extra":)" +
      std::string(levels, '[') + std::string(levels, ']'));
}

// The request object itself counts as a level: kMaxRequestDepth - 1 arrays inside it reach the
// bound exactly, and one more goes over.
TEST(DecodeRequest, IgnoresUnknownMembersNestedUpToTheDepthBound) {
  auto deep = decodeRequest(loadWithNestedMember(kMaxRequestDepth - 1));
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->operation, Operation::load);

  auto deeper = decodeRequest(loadWithNestedMember(kMaxRequestDepth));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error(), HelperFailure::invalidRequest());
}

TEST(DecodeRequest, RefusesWhatIsNotAValidRequest) {
  const std::string id = R"("account_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF")";
  const std::string load = R"("version":1,"operation":"load",)" + id;
  const std::string save = R"("version":1,"operation":"save",)" + id;
  // Cases built on `load` and `save` are otherwise valid, so the named fault alone causes the
  // refusal. In the UTF-8 case C3 announces a two-byte sequence, but 28 is no continuation byte. A
  // null record leaves a save without the record it needs.
  const std::pair<std::string, std::string> cases[] = {
      {"not JSON", "version=1"},
      {"not an object", "[1]"},
      {"trailing data", request(load) + "{}"},
      {"version missing", request(R"("operation":"load",)" + id)},
      {"version null", request(R"("version":null,"operation":"load",)" + id)},
      {"operation missing", request(R"("version":1,)" + id)},
      {"operation unknown", request(R"("version":1,"operation":"list",)" + id)},
      {"operation not a string", request(R"("version":1,"operation":1,)" + id)},
      {"account missing", request(R"("version":1,"operation":"load")")},
      {"account not a string", request(R"("version":1,"operation":"load","account_id":7)")},
      {"text not UTF-8", request(load + ",\"note\":\"\xC3\x28\"")},
      {"load with an empty record", request(load + R"(,"record":"")")},
      {"save with a null record", request(save + R"(,"record":null)")},
      {"save with a record that is not Base64", request(save + R"(,"record":"c2VjcmV0!")")},
      {"save with a record that is not a string", request(save + R"(,"record":[115])")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto decoded = decodeRequest(text);
    // Must stop here on a wrongly accepted text, as error() may only be read when there is no
    // value.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), HelperFailure::invalidRequest());
  }
}

TEST(EncodeResponse, CompactWithAbsentMembersLeftOut) {
  EXPECT_EQ(encodeResponse({.status = "ok"}), "{\"version\":1,\"status\":\"ok\"}\n");
  EXPECT_EQ(encodeResponse({.status = "ok", .record = bytesOf("secret")}),
            "{\"version\":1,\"status\":\"ok\",\"record\":\"c2VjcmV0\"}\n");
  EXPECT_EQ(
      encodeResponse({.status = "error", .errorCode = "keychain_unavailable", .osStatus = -25308}),
      "{\"version\":1,\"status\":\"error\",\"error_code\":\"keychain_unavailable\","
      "\"os_status\":-25308}\n");
  EXPECT_EQ(encodeResponse({.status = "a\"\\\n"}),
            "{\"version\":1,\"status\":\"a\\\"\\\\\\u000a\"}\n");
}

}  // namespace
}  // namespace keyward

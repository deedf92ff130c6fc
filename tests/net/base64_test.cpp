/*
 * Checks encodeBase64 against fixed texts: short inputs that need each form of padding, then one
 * string holding all 256 byte values.
 */
#include "nimbrel/net/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::net {
namespace {

TEST(EncodeBase64, WritesStandardPaddedText) {
  // The zero-byte case passes its length because a view built from the literal alone would end at
  // the first NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The two digits that differ from the URL-safe alphabet.
      {"\xfb\xff\xbf", "+/+/"},
      {std::string_view("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encodeBase64(bytes), text);
  }
}

// A plain char may be signed, and unless it is read as unsigned, bytes from 0x80 up would spread
// sign bits into neighbouring digits. The last byte, 0xff, is left over after 85 groups of three
// and ends the text as "/w==".
TEST(EncodeBase64, TakesEveryByteValueAsUnsigned) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  EXPECT_EQ(encodeBase64(all),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
            "P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9"
            "fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8"
            "vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7"
            "/P3+/w==");
}

}  // namespace
}  // namespace nimbrel::net

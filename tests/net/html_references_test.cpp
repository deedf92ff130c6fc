#include "nimbrel/net/html_references.h"

#include <gtest/gtest.h>

#include <span>

namespace nimbrel::net {
namespace {

struct Case {
  std::string_view text;
  std::string_view decoded;
};

void expectDecodes(std::span<const Case> cases) {
  for (const auto& [text, decoded] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeHtmlReferences(text), decoded);
  }
}

TEST(HtmlReferences, NamedOnesTakeTheLongestNameInTheTable) {
  const Case cases[] = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"第 01 集 &amp; 花絮.mkv", "第 01 集 & 花絮.mkv"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&AMP;", "&"},
      // Legacy names work without ";", and win when nothing longer matches.
      {"&amp", "&"},
      {"&ampx;", "&x;"},
      {"&copy2024", "\u00A92024"},
      {"&notit;", "\u00ACit;"},
      {"&notin;", "\u2209"},
      // Only names of the table count, and only legacy ones lack ";".
      {"&apos", "&apos"},
      {"&Amp;", "&Amp;"},
      {"&nosuch;", "&nosuch;"},
      {"& amp;", "& amp;"},
      {"&", "&"},
      {"&&amp;&", "&&&"},
      {"&NotNestedGreaterGreater;", "\u2AA2\u0338"},
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&CounterClockwiseContourIntegralX;", "&CounterClockwiseContourIntegralX;"},
  };
  expectDecodes(cases);
}

TEST(HtmlReferences, NumericOnesGetTheStandardsReplacements) {
  const Case cases[] = {
      {"&#65;&#x41;&#X61&#65a", "AAaAa"},
      {"&#x1F600;", "\U0001F600"},
      {"&#0;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#xDFFF;", "\uFFFD"},
      {"&#x110000;", "\uFFFD"},
      {"&#99999999999999999999999;", "\uFFFD"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#x80;", "\u20AC"},
      {"&#150;", "\u2013"},
      {"&#x9F;", "\u0178"},
      {"&#x81;", "\u0081"},  // one of the five that the table leaves alone
      {"&#13;", "\r"},
      {"&#xFFFE;", "\uFFFE"},
      // Without digits there is no reference.
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#xg;", "&#xg;"},
      {"&#", "&#"},
      {"&#-1;", "&#-1;"},
  };
  expectDecodes(cases);
}

}  // namespace
}  // namespace nimbrel::net

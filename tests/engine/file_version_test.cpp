/*
 * Pins down, with tables of made-up responses and no network, when an interrupted download may be
 * carried on. resumableAnswer judges a first answer and yields the bytes it owes together with the
 * version they belong to. That version supplies the If-Range value for a later request, and
 * continuation decides which bytes of the later answer may be joined on. In both tables
 * std::nullopt stands for a refusal.
 */
#include "nimbrel/file_version.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace nimbrel {
namespace {

// Shared by the recorded version and the later answers, so a case about a different date has to
// spell out its own.
constexpr const char* kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

// Leaves the body unset, so the verdicts below rest on status and headers alone.
net::Response answer(int status, std::initializer_list<net::Headers::Field> headers) {
  net::Response response;
  response.status = status;
  for (const auto& [name, value] : headers) response.headers.add(name, value);
  return response;
}

TEST(ResumableAnswer, OnlyAnAnswerThatTellsItsLengthAndTakesRangesCanBeContinued) {
  struct Case {
    const char* name;
    net::Response first;
    // Content-Range counts its last byte in, the span does not: "bytes 100-199/5000" is owed as
    // {100, 200}, and 200 - 100 matches the Content-Length of 100.
    std::optional<ByteSpan> owed;
    // Compared only when `owed` is set, so refused cases leave it at 0.
    std::uint64_t completeLength = 0;
  };
  // A 206 shows by itself that ranges work and may lack a Content-Length, as a chunked one does. A
  // 200 needs both its length and Accept-Ranges, whose unit matches in either letter case. "bytes
  // 0-5000/5000" is one byte too long, since the last position in 5000 bytes is 4999.
  const Case cases[] = {
      {"a range", answer(206, {{"Content-Range", "bytes 100-199/5000"}, {"Content-Length", "100"}}),
       ByteSpan{100, 200}, 5000},
      {"a range sent chunked", answer(206, {{"Content-Range", " bytes 0-99/100 "}}),
       ByteSpan{0, 100}, 100},
      {"the whole file", answer(200, {{"Content-Length", "5000"}, {"Accept-Ranges", "Bytes"}}),
       ByteSpan{0, 5000}, 5000},
      {"a whole file from a drive that takes no ranges", answer(200, {{"Content-Length", "5000"}}),
       std::nullopt},
      {"ranges refused", answer(200, {{"Content-Length", "5000"}, {"Accept-Ranges", "none"}}),
       std::nullopt},
      {"a whole file of unknown length", answer(200, {{"Accept-Ranges", "bytes"}}), std::nullopt},
      {"an empty file", answer(200, {{"Content-Length", "0"}, {"Accept-Ranges", "bytes"}}),
       std::nullopt},
      {"a complete length of *", answer(206, {{"Content-Range", "bytes 0-99/*"}}), std::nullopt},
      {"lengths that disagree",
       answer(206, {{"Content-Range", "bytes 0-99/5000"}, {"Content-Length", "50"}}), std::nullopt},
      {"several ranges", answer(206, {{"Content-Type", "multipart/byteranges; boundary=x"}}),
       std::nullopt},
      {"a range backwards", answer(206, {{"Content-Range", "bytes 200-100/5000"}}), std::nullopt},
      {"a range past the end", answer(206, {{"Content-Range", "bytes 0-5000/5000"}}), std::nullopt},
      {"another unit", answer(206, {{"Content-Range", "items 0-9/10"}}), std::nullopt},
      {"a coded body",
       answer(206, {{"Content-Range", "bytes 0-99/5000"}, {"Content-Encoding", "gzip"}}),
       std::nullopt},
      {"not modified", answer(304, {{"Content-Length", "5000"}, {"Accept-Ranges", "bytes"}}),
       std::nullopt},
      {"not satisfiable", answer(416, {{"Content-Range", "bytes */5000"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resumable = resumableAnswer(c.first);
    // Must be fatal: past this line both optionals are set or both are empty, which the
    // dereference of `c.owed` below relies on.
    ASSERT_EQ(resumable.has_value(), c.owed.has_value());
    if (!resumable) continue;
    EXPECT_EQ(resumable->owed, *c.owed);
    EXPECT_EQ(resumable->version.completeLength, c.completeLength);
  }
}

// A weak tag does not promise identical bytes, which joining two parts requires. W/"v1" therefore
// gives way to the date, and with no date either the result is an empty string.
TEST(ResumableAnswer, IfRangeCarriesTheStrongTagElseTheDate) {
  auto versionOf = [](std::initializer_list<net::Headers::Field> validators) {
    auto first = answer(206, {{"Content-Range", "bytes 0-9/10"}});
    for (const auto& [name, value] : validators) first.headers.add(name, value);
    // value() throws if the answer is refused, so a broken setup fails the test instead of reading
    // an empty optional.
    return resumableAnswer(first).value().version;
  };
  EXPECT_EQ(versionOf({{"ETag", "\"v1\""}, {"Last-Modified", kDate}}).ifRange(), "\"v1\"");
  EXPECT_EQ(versionOf({{"ETag", "W/\"v1\""}, {"Last-Modified", kDate}}).ifRange(), kDate);
  EXPECT_EQ(versionOf({{"ETag", "W/\"v1\""}}).ifRange(), "");
  EXPECT_EQ(versionOf({}).ifRange(), "");
}

TEST(Continuation, OnlyTheVersionsBytesFromWhereTheyWereAskedPass) {
  const FileVersion version{5000, "\"v1\"", kDate};
  struct Case {
    const char* name;
    net::Response later;
    // May end before the version does: "bytes 300-999/5000" passes as {300, 1000}, which leaves
    // 1000 to 4999 still to be fetched.
    std::optional<ByteSpan> carried;
  };
  // Tag and date are not treated alike. Once the version has a tag, an answer without one is
  // refused, while a missing date passes if the tag matches. A date that is present but different
  // refuses the answer even beside the right tag.
  const Case cases[] = {
      {"the rest",
       answer(206, {{"Content-Range", "bytes 300-4999/5000"},
                    {"ETag", "\"v1\""},
                    {"Last-Modified", kDate}}),
       ByteSpan{300, 5000}},
      {"less than asked, without its date",
       answer(206, {{"Content-Range", "bytes 300-999/5000"}, {"ETag", "\"v1\""}}),
       ByteSpan{300, 1000}},
      {"the whole file to the If-Range",
       answer(200, {{"Content-Length", "5000"}, {"ETag", "\"v2\""}}), std::nullopt},
      {"from elsewhere", answer(206, {{"Content-Range", "bytes 0-4999/5000"}, {"ETag", "\"v1\""}}),
       std::nullopt},
      {"another length",
       answer(206, {{"Content-Range", "bytes 300-5999/6000"}, {"ETag", "\"v1\""}}), std::nullopt},
      {"another tag", answer(206, {{"Content-Range", "bytes 300-4999/5000"}, {"ETag", "\"v2\""}}),
       std::nullopt},
      {"no tag", answer(206, {{"Content-Range", "bytes 300-4999/5000"}}), std::nullopt},
      {"another date",
       answer(206, {{"Content-Range", "bytes 300-4999/5000"},
                    {"ETag", "\"v1\""},
                    {"Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT"}}),
       std::nullopt},
      {"lengths that disagree",
       answer(206, {{"Content-Range", "bytes 300-4999/5000"},
                    {"Content-Length", "10"},
                    {"ETag", "\"v1\""}}),
       std::nullopt},
      {"not satisfiable", answer(416, {{"Content-Range", "bytes */5000"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 300 is the offset the later request is taken to have asked from, which is why a valid range
    // starting at 0 is refused.
    EXPECT_EQ(continuation(version, c.later, 300), c.carried);
  }

  // With no validator on record, the tag "x" has nothing to contradict and passes. The length
  // still counts: 4000 is not the version's 5000, nor could it hold byte 4999.
  const FileVersion unvalidated{5000, "", ""};
  EXPECT_EQ(
      continuation(unvalidated,
                   answer(206, {{"Content-Range", "bytes 300-4999/5000"}, {"ETag", "\"x\""}}), 300),
      (ByteSpan{300, 5000}));
  EXPECT_EQ(continuation(unvalidated, answer(206, {{"Content-Range", "bytes 300-4999/4000"}}), 300),
            std::nullopt);
}

}  // namespace
}  // namespace nimbrel

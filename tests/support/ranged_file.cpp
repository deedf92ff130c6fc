/*
 * Turns a request's Range header into a reply. answer() prepares the whole-file 200 first and
 * falls back to it when the range is missing, malformed, multiple or outdated by If-Range. For a
 * usable range, askedRange() yields offsets already clipped to the file, and withBody() attaches
 * those bytes, from memory or from the pattern.
 */
#include "tests/support/ranged_file.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

namespace nimbrel::test_support {
namespace {

struct Asked {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Digits must fill the whole text: "12x", "-1", an empty text and a value over 64 bits all give
// nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One range of "bytes=A-B", "bytes=A-" or "bytes=-N", clipped to the file;
// nothing for a header that asks for no single range.
std::optional<Asked> askedRange(std::string_view header, std::uint64_t size, bool& unsatisfiable) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  header.remove_prefix(kUnit.size());
  auto dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  auto first = header.substr(0, dash);
  auto last = header.substr(dash + 1);
  if (first.empty()) {
    auto suffix = number(last);
    if (!suffix || *suffix == 0 || size == 0) return std::nullopt;
    // With size 1000, "-200" gives 800 to 999. A suffix of 5000 is cut to 1000 first, or the
    // unsigned subtraction would wrap.
    return Asked{size - std::min(*suffix, size), size - 1};
  }
  auto from = number(first);
  if (!from) return std::nullopt;
  // Tells a start past the end (416) from a header that is ignored. With an empty file every start
  // ends here, so size - 1 below cannot wrap.
  if (*from >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  auto to = last.empty() ? std::optional(size - 1) : number(last);
  if (!to || *to < *from) return std::nullopt;
  return Asked{*from, std::min(*to, size - 1)};
}

}  // namespace

std::string RangedFile::bytes(std::uint64_t first, std::uint64_t count) const {
  if (contents) return contents->substr(first, count);
  return generatedBytes(patternOffset + first, count);
}

Reply RangedFile::withBody(Reply reply, std::uint64_t first, std::uint64_t count) const {
  if (contents) {
    reply.body(bytes(first, count));
  } else {
    reply.generatedBody(count, patternOffset + first);
  }
  // Counted from the start of this body, not of the file, so a client that resumes by range gets
  // further each time.
  if (resetEvery && count > *resetEvery) reply.resetAfter(*resetEvery);
  return reply;
}

Reply RangedFile::answer(const RecordedRequest& request) const {
  auto withValidators = [this](Reply reply) {
    if (!entityTag.empty()) reply.header("ETag", entityTag);
    if (!lastModified.empty()) reply.header("Last-Modified", lastModified);
    if (acceptsRanges) reply.header("Accept-Ranges", "bytes");
    return reply;
  };
  auto whole = withBody(withValidators(Reply(200)), 0, size);
  auto range = request.header("Range");
  if (!acceptsRanges || !range) return whole;
  // An exact match with either validator keeps the range.
  if (auto ifRange = request.header("If-Range");
      ifRange && *ifRange != entityTag && *ifRange != lastModified) {
    return whole;
  }
  bool unsatisfiable = false;
  auto asked = askedRange(*range, size, unsatisfiable);
  if (unsatisfiable) {
    return withValidators(Reply(416)).header("Content-Range", "bytes */" + std::to_string(size));
  }
  if (!asked) return whole;
  auto part =
      withValidators(Reply(206))
          .header("Content-Range", "bytes " + std::to_string(asked->first) + "-" +
                                       std::to_string(asked->last) + "/" + std::to_string(size));
  // Both ends are inclusive: 800 to 999 is 200 bytes.
  return withBody(std::move(part), asked->first, asked->last - asked->first + 1);
}

FakeHttpServer::Handler servesRanges(RangedFile file) {
  // The handler keeps its own RangedFile, but contents in it still points to the caller's string.
  return [file = std::move(file)](const RecordedRequest& request) { return file.answer(request); };
}

}  // namespace nimbrel::test_support

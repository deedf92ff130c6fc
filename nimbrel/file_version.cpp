/*
 * Reads a drive's response headers to decide whether a download can be carried on by later range
 * requests. resumableAnswer takes the first answer and yields the version and the span its body
 * owes; continuation checks a later answer against that version and yields the span it carries.
 * Both refuse coded bodies and read a 206 through consistentRange, so a range that is malformed or
 * contradicts its Content-Length counts as no range. Nothing is kept between calls: the caller
 * holds the FileVersion and passes it back.
 */
#include "nimbrel/file_version.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "nimbrel/net/ascii.h"

namespace nimbrel {

namespace {

// The whole text must be decimal digits. from_chars stops at the first other character, so the end
// check rejects "12a"; a sign, a leading space, "*" or a value past 64 bits gives nothing too.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ContentRange {
  ByteSpan span;
  std::uint64_t completeLength = 0;
};

// "bytes FIRST-LAST/COMPLETE" with every number given; "*" for the complete
// length tells nothing a later answer could be checked against.
std::optional<ContentRange> contentRange(const net::Headers& headers) {
  auto text = headers.get("Content-Range");
  if (!text) return std::nullopt;
  auto value = net::trimmed(*text);
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  auto dash = value.find('-');
  auto slash = value.find('/');
  // With the slash before the dash, slash - dash - 1 below would wrap around, so that order is
  // refused before any substr.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = number(value.substr(0, dash));
  auto last = number(value.substr(dash + 1, slash - dash - 1));
  auto complete = number(value.substr(slash + 1));
  // Keeping last below the complete length also keeps last + 1 from overflowing.
  if (!first || !last || !complete || *last < *first || *last >= *complete) return std::nullopt;
  // The header's last byte is inclusive and the span's end is not: "bytes 100-199/1000" gives
  // {100, 200}, size 100, with complete length 1000.
  return ContentRange{{*first, *last + 1}, *complete};
}

// A 206 whose Content-Length says otherwise than its Content-Range leaves
// unclear what its body is.
std::optional<ContentRange> consistentRange(const net::Response& answer) {
  auto range = contentRange(answer.headers);
  if (!range) return std::nullopt;
  // When no length is given the range stands on its own; for "bytes 100-199/1000" a given one must
  // be 100.
  if (auto length = net::contentLength(answer.headers); length && *length != range->span.size()) {
    return std::nullopt;
  }
  return range;
}

bool acceptsByteRanges(const net::Headers& headers) {
  for (auto value : headers.values("Accept-Ranges")) {
    if (net::equalsIgnoringCase(net::trimmed(value), "bytes")) return true;
  }
  return false;
}

std::string headerOr(const net::Headers& headers, std::string_view name) {
  return std::string(headers.get(name).value_or(""));
}

}  // namespace

std::string FileVersion::ifRange() const {
  if (!entityTag.empty() && !entityTag.starts_with("W/")) return entityTag;
  return lastModified;
}

bool codedBody(const net::Headers& headers) {
  auto codings = headers.values("Content-Encoding");
  return std::any_of(codings.begin(), codings.end(), [](std::string_view coding) {
    coding = net::trimmed(coding);
    return !coding.empty() && !net::equalsIgnoringCase(coding, "identity");
  });
}

std::optional<ResumableAnswer> resumableAnswer(const net::Response& first) {
  if (codedBody(first.headers)) return std::nullopt;
  ResumableAnswer answer;
  answer.version.entityTag = headerOr(first.headers, "ETag");
  answer.version.lastModified = headerOr(first.headers, "Last-Modified");
  // A 206 states its own span, while a 200 owes the file from byte 0, so its Content-Length serves
  // as the complete length too: 5000 gives {0, 5000}.
  if (first.status == 206) {
    auto range = consistentRange(first);
    if (!range) return std::nullopt;
    answer.owed = range->span;
    answer.version.completeLength = range->completeLength;
  } else if (first.status == 200 && acceptsByteRanges(first.headers)) {
    auto length = net::contentLength(first.headers);
    if (!length) return std::nullopt;
    answer.owed = {0, *length};
    answer.version.completeLength = *length;
  } else {
    return std::nullopt;
  }
  // Only a 200 of length 0 ends here, since a range that passed holds at least one byte.
  if (answer.owed.size() == 0) return std::nullopt;
  return answer;
}

std::optional<ByteSpan> continuation(const FileVersion& version, const net::Response& answer,
                                     std::uint64_t from) {
  if (answer.status != 206 || codedBody(answer.headers)) return std::nullopt;
  auto range = consistentRange(answer);
  // The end is not compared with anything, so an answer may stop short of the file's end; the
  // caller learns from the returned span how far it reaches.
  if (!range || range->span.first != from || range->completeLength != version.completeLength) {
    return std::nullopt;
  }
  // A 206 repeats the entity tag its 200 would carry, so a missing one is
  // another version too; the date it need not repeat.
  if (!version.entityTag.empty() && answer.headers.get("ETag") != version.entityTag) {
    return std::nullopt;
  }
  // Dates are compared as text, and only when both answers gave one.
  if (auto date = answer.headers.get("Last-Modified");
      date && !version.lastModified.empty() && *date != version.lastModified) {
    return std::nullopt;
  }
  return range->span;
}

}  // namespace nimbrel

#include "tests/support/ranged_file.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

namespace nimbrel::test_support {

namespace {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "bytes=A-B" or "bytes=A-" within `size`; anything else is no range.
std::optional<ByteRange> singleRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  header.remove_prefix(kUnit.size());
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = number(header.substr(0, dash));
  auto tail = header.substr(dash + 1);
  auto last = tail.empty() ? std::optional<std::uint64_t>(size - 1) : number(tail);
  if (!first || !last || *first > *last || *first >= size) return std::nullopt;
  return ByteRange{*first, std::min(*last, size - 1)};
}

}  // namespace

FakeHttpServer::Handler servesRanges(RangedFile file) {
  return [file = std::move(file)](const RecordedRequest& request) {
    Reply reply = file.shape;
    reply.header("ETag", file.etag)
        .header("Last-Modified", "Mon, 04 Jan 2027 10:00:00 GMT")
        .header("Accept-Ranges", "bytes");
    auto range = request.header("Range");
    auto asked = range ? singleRange(*range, file.size) : std::nullopt;
    if (!asked) return reply.status(200).generatedBody(file.size);
    return reply.status(206)
        .header("Content-Range", "bytes " + std::to_string(asked->first) + "-" +
                                     std::to_string(asked->last) + "/" + std::to_string(file.size))
        .generatedBody(asked->last - asked->first + 1, asked->first);
  };
}

}  // namespace nimbrel::test_support

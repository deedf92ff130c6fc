/*
 * Searches and edits a header list by walking its fields, and pulls bodies through Body::read() in
 * bounded pieces. relay() and readPrefix() take zero bytes as the end and pass a read failure
 * straight to the caller. Views from get() and values() point into the stored strings, so a later
 * add(), set() or erase() can leave them dangling.
 */
#include "nimbrel/net/http_message.h"

#include <algorithm>
#include <charconv>

#include "nimbrel/net/ascii.h"

namespace nimbrel::net {

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  erase(name);
  // The new field goes last, not where the old one stood.
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return equalsIgnoringCase(field.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (equalsIgnoringCase(fieldName, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const auto& [fieldName, value] : fields_) {
    if (equalsIgnoringCase(fieldName, name)) found.push_back(value);
  }
  return found;
}

Result<void> Body::relay(const Sink& sink) {
  std::vector<char> piece(256 * 1024);
  for (;;) {
    auto got = read(piece.data(), piece.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (!sink({piece.data(), *got})) return std::unexpected(sinkRefused());
  }
}

std::optional<std::uint64_t> contentLength(const Headers& headers) {
  auto text = headers.get("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  // from_chars stops at the first non-digit, so "12abc" is refused here, as is a count over 64
  // bits.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return length;
}

Result<std::string> readPrefix(Body& body, std::size_t limit) {
  std::string bytes;
  constexpr std::size_t kStep = 64 * 1024;
  while (bytes.size() < limit) {
    auto offset = bytes.size();
    auto want = std::min(kStep, limit - offset);
    bytes.resize(offset + want);
    auto got = body.read(bytes.data() + offset, want);
    if (!got) return std::unexpected(got.error());
    // Cuts off the unfilled part after a short read. With a limit of 100000, full reads take 65536
    // and then 34464 bytes.
    bytes.resize(offset + *got);
    if (*got == 0) break;
  }
  return bytes;
}

}  // namespace nimbrel::net

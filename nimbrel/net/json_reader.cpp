#include "nimbrel/net/json_reader.h"

#include <boost/json/parser.hpp>

namespace nimbrel::net {

Result<boost::json::value> parseJson(std::string_view text, TrailingData trailing) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  // Keeps the parser's own stack off the heap for ordinary nesting.
  unsigned char scratch[4096];
  boost::json::parser parser(boost::json::storage_ptr(), options, scratch);
  boost::json::error_code ec;
  if (trailing == TrailingData::whitespaceOnly) {
    parser.write(text.data(), text.size(), ec);
  } else {
    parser.write_some(text.data(), text.size(), ec);
  }
  if (ec) return std::unexpected(Failure{FailureKind::malformed, "JSON: " + ec.message()});
  return parser.release();
}

Result<boost::json::value> parseJson(std::string_view text, TrailingData trailing,
                                     std::size_t maxSize) {
  if (text.size() > maxSize) {
    return std::unexpected(Failure{FailureKind::tooLarge, "JSON text over its size limit"});
  }
  return parseJson(text, trailing);
}

namespace json_detail {

BindError nested(BindError inner, std::string_view step) {
  std::string path(step);
  if (!inner.path.empty()) {
    if (inner.path.front() != '[') path += '.';
    path += inner.path;
  }
  inner.path = std::move(path);
  return inner;
}

Failure toFailure(const BindError& error) {
  if (error.path.empty()) {
    return Failure{FailureKind::malformed, "JSON value: " + std::string(error.what)};
  }
  return Failure{FailureKind::malformed,
                 "JSON member " + error.path + ": " + std::string(error.what)};
}

std::string elementStep(std::size_t index) {
  return "[" + std::to_string(index) + "]";
}

std::string keyStep(std::string_view key) {
  // Keys come from outside; the detail stays short and printable.
  constexpr std::size_t kShown = 64;
  std::string step = "[\"";
  for (char c : key.substr(0, kShown)) {
    step += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '?';
  }
  if (key.size() > kShown) step += "...";
  step += "\"]";
  return step;
}

}  // namespace json_detail

}  // namespace nimbrel::net

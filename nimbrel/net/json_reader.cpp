#include "nimbrel/net/json_reader.h"

#include <boost/json/memory_resource.hpp>
#include <boost/json/parser.hpp>
#include <new>

namespace nimbrel::net {

namespace {

// The parse's memory: what the parser and the value it builds hold at once
// may not pass a ceiling while parsing. Afterwards it only hands memory
// through, so that copies made from the value later (which use the same
// resource) are never refused, and threads may share it.
class ParseBudget final : public boost::json::memory_resource {
 public:
  // The shared holder keeps the budget inside it; `made` learns where.
  ParseBudget(std::size_t ceiling, ParseBudget** made) : ceiling_(ceiling) { *made = this; }

  // Called once the parse has ended, before the value is handed out.
  void lift() { bounded_ = false; }

 private:
  void* do_allocate(std::size_t size, std::size_t) override {
    if (bounded_) {
      if (size > ceiling_ - held_) throw std::bad_alloc();
      held_ += size;
    }
    // As the library's default resource does: what JSON values hold needs
    // no more than the default alignment.
    return ::operator new(size);
  }

  void do_deallocate(void* block, std::size_t size, std::size_t) override {
    if (bounded_) held_ -= size;
    ::operator delete(block);
  }

  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  const std::size_t ceiling_;
  std::size_t held_ = 0;
  bool bounded_ = true;
};

}  // namespace

Result<boost::json::value> parseJson(std::string_view text, TrailingData trailing) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  ParseBudget* limit = nullptr;
  auto budget = boost::json::make_shared_resource<ParseBudget>(kJsonMaxParsedBytes, &limit);
  // Keeps the parser's own stack off the heap for ordinary nesting.
  unsigned char scratch[4096];
  boost::json::parser parser(budget, options, scratch);
  parser.reset(budget);
  boost::json::error_code ec;
  try {
    if (trailing == TrailingData::whitespaceOnly) {
      parser.write(text.data(), text.size(), ec);
    } else {
      parser.write_some(text.data(), text.size(), ec);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Failure{FailureKind::tooLarge, "JSON value over its memory limit"});
  }
  if (ec) return std::unexpected(Failure{FailureKind::malformed, "JSON: " + ec.message()});
  auto value = parser.release();
  limit->lift();
  return value;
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

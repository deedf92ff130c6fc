#include "nimbrel/net/json_reader.h"

#include <boost/container/pmr/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/system/error_code.hpp>
#include <new>

namespace nimbrel::net {

namespace {

// Memory with a ceiling on what it holds at once, handed out as the library's
// default resource does (what JSON values hold needs no more than the default
// alignment). The ceiling applies until lifted.
class Ceiling final : public boost::container::pmr::memory_resource {
 public:
  explicit Ceiling(std::size_t bytes) : ceiling_(bytes) {}

  void lift() { bounded_ = false; }

  // Counts `size` bytes as held; std::bad_alloc past the ceiling.
  void take(std::size_t size) {
    if (!bounded_) return;
    if (size > ceiling_ - held_) throw std::bad_alloc();
    held_ += size;
  }

 private:
  void* do_allocate(std::size_t size, std::size_t) override {
    take(size);
    return ::operator new(size);
  }

  void do_deallocate(void* block, std::size_t size, std::size_t) override {
    if (bounded_) held_ -= size;
    ::operator delete(block);
  }

  bool do_is_equal(const boost::container::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  const std::size_t ceiling_;
  std::size_t held_ = 0;
  bool bounded_ = true;
};

// The memory of one parsed value: an arena that counts what it hands out
// against a Ceiling and gives it all back at once, when the last value using
// it goes. A parsed answer is read, bound and dropped whole, so freeing its
// pieces one by one would be work for nothing. What the value holds counts,
// not the arena's doubling blocks, whose untouched tails cost no memory.
// While the parse runs, the value and the parser's own stack share the
// ceiling; afterwards copies made into the value (which use its memory) are
// never refused.
class ParseArena final : public boost::container::pmr::memory_resource {
 public:
  // The shared holder keeps the arena inside it; `made` learns where.
  ParseArena(std::size_t ceiling, ParseArena** made)
      : ceiling_(ceiling), blocks_(kFirstBlockBytes) {
    *made = this;
  }

  // The parser's stack beyond its scratch space, under the same ceiling.
  [[nodiscard]] boost::json::storage_ptr parserStack() { return &ceiling_; }

  // Called once the parse has ended, before the value is handed out.
  void lift() { ceiling_.lift(); }

 private:
  void* do_allocate(std::size_t size, std::size_t alignment) override {
    ceiling_.take(size);
    return blocks_.allocate(size, alignment);
  }

  void do_deallocate(void*, std::size_t, std::size_t) override {}

  bool do_is_equal(const boost::container::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  // Blocks then double in size, so a large answer takes few of them.
  static constexpr std::size_t kFirstBlockBytes = 4096;

  Ceiling ceiling_;
  boost::json::monotonic_resource blocks_;
};

}  // namespace

Result<boost::json::value> parseJson(std::string_view text, TrailingData trailing) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  ParseArena* arena = nullptr;
  auto memory = boost::json::make_shared_resource<ParseArena>(kJsonMaxParsedBytes, &arena);
  // Keeps the parser's own stack off the heap for ordinary nesting.
  unsigned char scratch[4096];
  boost::json::parser parser(arena->parserStack(), options, scratch);
  parser.reset(memory);
  boost::system::error_code ec;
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
  arena->lift();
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

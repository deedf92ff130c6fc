// A response body over text in memory that hands it out a few bytes at a
// time, for readers that must not care where a body's pieces end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "nimbrel/net/http_message.h"

namespace nimbrel::test_support {

// `text` must outlive the body.
class PiecewiseBody final : public net::Body {
 public:
  PiecewiseBody(std::string_view text, std::size_t piece) : rest_(text), piece_(piece) {}

  net::Result<std::size_t> read(char* buffer, std::size_t size) override {
    auto count = rest_.copy(buffer, std::min(size, piece_));
    rest_.remove_prefix(count);
    return count;
  }
  void close() override {}

 private:
  std::string_view rest_;
  std::size_t piece_;
};

}  // namespace nimbrel::test_support

// A file on a scripted download host, answered by range as drives answer:
// 206 with Content-Range for one satisfiable range, the whole file for none
// or for an If-Range it no longer matches, 416 past its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/fake_http_server.h"

namespace nimbrel::test_support {

struct RangedFile {
  std::uint64_t size = 0;
  std::string entityTag;     // sent, and matched by If-Range, when not empty
  std::string lastModified;  // likewise
  // Byte i of the file is generatedByte(patternOffset + i): two versions of
  // a file differ in it, so bytes of one never pass for the other's...
  std::uint64_t patternOffset = 0;
  // ...unless the file is these bytes (`size` of them), which must outlive
  // every answer made.
  const std::string* contents = nullptr;
  bool acceptsRanges = true;  // false answers every request with the whole file
  // Each answer whose body is longer is reset after this many of its bytes,
  // as a drive whose connections break every so often.
  std::optional<std::uint64_t> resetEvery;

  // The file's bytes from `first` on, `count` of them.
  [[nodiscard]] std::string bytes(std::uint64_t first, std::uint64_t count) const;
  // The answer to `request`, to which a test may add its misbehaviour.
  [[nodiscard]] Reply answer(const RecordedRequest& request) const;

 private:
  [[nodiscard]] Reply withBody(Reply reply, std::uint64_t first, std::uint64_t count) const;
};

// A route's handler that answers every request as `file` does.
[[nodiscard]] FakeHttpServer::Handler servesRanges(RangedFile file);

}  // namespace nimbrel::test_support

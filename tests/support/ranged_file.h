// A file on a scripted server answered as a file server answers it: a single
// byte range as a 206 with Content-Range, anything else as the whole file,
// with a strong ETag and a Last-Modified either way.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/fake_http_server.h"

namespace nimbrel::test_support {

struct RangedFile {
  std::uint64_t size = 0;  // bytes of the generated pattern
  std::string etag = "\"v1\"";
  // Applied to every answer: a drip, a stall or a reset, for instance.
  Reply shape = Reply(200);
};

[[nodiscard]] FakeHttpServer::Handler servesRanges(RangedFile file);

}  // namespace nimbrel::test_support

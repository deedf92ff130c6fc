// One HTTP exchange: a request out, a response back.
#pragma once

#include "nimbrel/net/context.h"
#include "nimbrel/net/http_message.h"

namespace nimbrel::net {

// A transport performs exactly one exchange. It does not follow redirects,
// keep cookies or retry. The response body stays bound to `ctx`: when the
// context ends, reads fail with its error. Safe to call from many threads.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual Result<Response> roundTrip(const Context& ctx, const Request& request) = 0;
};

}  // namespace nimbrel::net

// The engine's front door: the protective headers on every answer, the bearer
// and Origin checks, and dispatch by exact path to the endpoint, each given
// the parts of the server record it works on.
#pragma once

#include <string_view>

#include "nimbrel/net/http_server.h"

namespace nimbrel {

struct server;

inline constexpr std::string_view kVersion = "0.2.0";

[[nodiscard]] net::Handler handler(server& s);

// The answer to a request on a connection past the server's cap, which then
// closes: the same checks, then 503 provider_unavailable whatever the path.
[[nodiscard]] net::Handler overflowHandler(const server& s);

}  // namespace nimbrel

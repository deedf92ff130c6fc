// Reading response bodies in transport tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "nimbrel/net/http_message.h"
#include "tests/support/fake_http_server.h"

namespace nimbrel::net {

inline Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

inline Result<std::string> readAll(Body& body) {
  std::string all;
  char piece[16 * 1024];
  for (;;) {
    auto got = body.read(piece, sizeof piece);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return all;
    all.append(piece, *got);
  }
}

// The body through relay(), which for a body without one of its own goes
// through read().
inline Result<std::string> relayAll(Body& body) {
  std::string all;
  auto relayed = body.relay([&](std::string_view piece) {
    all.append(piece);
    return true;
  });
  if (!relayed) return std::unexpected(relayed.error());
  return all;
}

// The most the kernel may hold of a loopback stream whose reader stopped: the
// receiver's socket buffer grows up to tcp_rmem's maximum (32 MiB on some
// systems) and the sender's up to tcp_wmem's (4 MiB by default). A transfer
// that runs ahead unchecked sends the whole of a body far larger than this.
inline constexpr std::uint64_t kSocketBuffersBound = 40ull << 20;

// Waits until the server has stopped sending: its count holds still for a
// while. Used to see how far a transfer runs ahead of a reader that stopped.
inline std::uint64_t settledBodyBytes(const test_support::FakeHttpServer& server) {
  using namespace std::chrono_literals;
  auto last = server.bodyBytesSent();
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(20ms);
    auto now = server.bodyBytesSent();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

// Waits until the server has written `bytes` body bytes, those past an
// answer's end included, or the first connection that would carry them has
// closed; true when one of them happened.
inline bool strayBytesSettled(const test_support::FakeHttpServer& server, std::uint64_t bytes) {
  using namespace std::chrono_literals;
  auto settled = [&] { return server.bodyBytesSent() >= bytes || server.connectionsClosed() > 0; };
  for (auto end = Clock::now() + 10s; !settled() && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  return settled();
}

}  // namespace nimbrel::net

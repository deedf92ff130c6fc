#include "nimbrel/net/curl_stream_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/net/body_reading.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/piecewise_body.h"

namespace nimbrel::net {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::generatedBytes;
using test_support::Reply;

TEST(CurlStreamTransport, AsksForTheResourcesOwnBytesOverHttp11) {
  FakeHttpServer server;
  server.on("GET", "/clip", Reply(206).header("Content-Range", "bytes 5-9/100").body("56789"));
  server.on("HEAD", "/clip", Reply(200).header("Content-Length", "100"));
  CurlStreamTransport transport;
  auto request = get(server.url("/clip"));
  request.headers.add("Range", "bytes=5-9");
  // A compressed body would make the range count encoded bytes, so the caller's gzip must be
  // replaced, not joined, by a single identity.
  request.headers.add("Accept-Encoding", "gzip");
  auto response = transport.roundTrip(Context::background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(response->status, 206);
  EXPECT_EQ(response->headers.get("Content-Range"), "bytes 5-9/100");
  EXPECT_EQ(response->request.url, request.url);
  EXPECT_EQ(readAll(*response->body), "56789");

  request.method = "HEAD";
  auto head = transport.roundTrip(Context::background(), request);
  ASSERT_TRUE(head.has_value()) << head.error().detail;
  // The HEAD answer announces 100 bytes that do not follow; the body must end at once instead of
  // waiting for them.
  EXPECT_EQ(readAll(*head->body), "");

  for (const auto& seen : server.requests()) {
    SCOPED_TRACE(seen.method);
    EXPECT_EQ(seen.header("Range"), "bytes=5-9");
    EXPECT_EQ(seen.headerValues("Accept-Encoding"), std::vector<std::string>{"identity"});
    EXPECT_EQ(seen.header("User-Agent"), "nimbrel/0.2.0");
    // libcurl adds an Accept header by default, which has to be suppressed when the caller gave
    // none.
    EXPECT_FALSE(seen.header("Accept").has_value());
  }
}

// Read buffers smaller and larger than a delivery, and a relay, all see the
// body exactly.
TEST(CurlStreamTransport, BodyArrivesWholeByReadOrRelay) {
  constexpr std::size_t kSize = 3 << 20;
  FakeHttpServer server;
  server.on("GET", "/big", Reply(200).generatedBody(kSize).pieceSize(100'000));
  CurlStreamTransport transport({.receiveBytes = 64 * 1024});
  // Reads smaller than, equal to and larger than the 64 KiB receive buffer: the rest of a delivery
  // must be kept for the next read, and a large buffer may be filled only partly.
  for (std::size_t piece : {1000u, 64u * 1024, 1u << 20}) {
    SCOPED_TRACE(piece);
    auto response = transport.roundTrip(Context::background(), get(server.url("/big")));
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    std::string all;
    std::vector<char> buffer(piece);
    for (;;) {
      auto got = response->body->read(buffer.data(), buffer.size());
      ASSERT_TRUE(got.has_value()) << got.error().detail;
      if (*got == 0) break;
      all.append(buffer.data(), *got);
    }
    EXPECT_TRUE(all == generatedBytes(0, kSize));
  }
  auto response = transport.roundTrip(Context::background(), get(server.url("/big")));
  ASSERT_TRUE(response.has_value());
  auto relayed = relayAll(*response->body);
  ASSERT_TRUE(relayed.has_value()) << relayed.error().detail;
  EXPECT_TRUE(*relayed == generatedBytes(0, kSize));
}

TEST(CurlStreamTransport, ConnectionsOutliveTheirExchanges) {
  FakeHttpServer server, other;
  server.on("GET", "/a", Reply(200).body("a"));
  other.on("GET", "/b", Reply(200).body("b"));
  CurlStreamTransport transport;
  // Alternating origins: each keeps its own idle connection.
  const std::string urls[] = {server.url("/a"), other.url("/b")};
  for (int round = 0; round < 3; ++round) {
    for (const auto& url : urls) {
      auto response = transport.roundTrip(Context::background(), get(url));
      ASSERT_TRUE(response.has_value()) << response.error().detail;
      // Reading to the end is what frees the connection for the next round; an unread rest would
      // stand in front of the next answer.
      ASSERT_TRUE(readAll(*response->body).has_value());
    }
  }
  // Each server got three requests, so one accepted connection shows that the second and third
  // reused the first.
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  EXPECT_EQ(other.connectionsAccepted(), 1u);
}

// Bytes a server sends outside an answer's framing would be read as the start
// of the next answer on that connection: the next range must still get its
// own status, range and bytes.
TEST(CurlStreamTransport, AConnectionWithBytesNobodyReadsCarriesNoOtherRequest) {
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
  struct Case {
    const char* name;
    std::string method;
    Reply reply;
    std::uint64_t bytesSent;  // body bytes, in and out of the framing
  };
  const Case cases[] = {
      {"a HEAD answered with a body", "HEAD", Reply(200).body(stray).afterAnswer(stray, 300ms),
       stray.size()},
      {"a 304 with a body", "GET", Reply(304).header("ETag", "\"e\"").afterAnswer(stray, 300ms),
       stray.size()},
      {"bytes past the length, late", "GET",
       Reply(200).body("whole").afterAnswer(std::string(100, 'x'), 300ms), 105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.on(c.method, "/first", c.reply);
    server.on("GET", "/range",
              Reply(206).header("Content-Range", "bytes 100-109/1000").body("0123456789"));
    CurlStreamTransport transport;
    auto first = get(server.url("/first"));
    first.method = c.method;
    auto answered = transport.roundTrip(Context::background(), first);
    ASSERT_TRUE(answered.has_value()) << answered.error().detail;
    ASSERT_TRUE(readAll(*answered->body).has_value());
    answered->body->close();
    ASSERT_TRUE(strayBytesSettled(server, c.bytesSent));

    auto range = get(server.url("/range"));
    range.headers.add("Range", "bytes=100-109");
    auto next = transport.roundTrip(Context::background(), range);
    ASSERT_TRUE(next.has_value()) << next.error().detail;
    EXPECT_EQ(next->status, 206);
    EXPECT_EQ(next->headers.get("Content-Range"), "bytes 100-109/1000");
    EXPECT_EQ(readAll(*next->body), "0123456789");
    EXPECT_NE(server.requests().back().connection, server.requests().front().connection);
  }
}

TEST(CurlStreamTransport, IdleConnectionsCloseWhenTheirTimeIsUpWithNoFurtherExchange) {
  FakeHttpServer server;
  server.on("GET", "/a", Reply(200).body("a"));
  CurlStreamTransport transport({.connection = {.idleConnectionLifetime = 200ms}});
  auto response = transport.roundTrip(Context::background(), get(server.url("/a")));
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(readAll(*response->body), "a");
  response->body->close();
  // No later exchange gives the transport an occasion to tidy up, so the close has to come from
  // its own timekeeping.
  EXPECT_TRUE(server.waitForClosedConnections(1));
}

TEST(CurlStreamTransport, StoppedReaderHoldsTheUpstreamBack) {
  constexpr long kReceive = 64 * 1024;
  FakeHttpServer server;
  server.on("GET", "/big", Reply(200).generatedBody(256 << 20));
  CurlStreamTransport transport({.receiveBytes = kReceive});
  auto response = transport.roundTrip(Context::background(), get(server.url("/big")));
  ASSERT_TRUE(response.has_value());
  std::vector<char> piece(kReceive);
  std::uint64_t received = 0;
  // Taking 8 MiB gets the transfer well under way; then reading stops while the response stays
  // open. A transfer that ignored the reader would send the whole 256 MiB, about 248 MiB ahead and
  // far over the bound of 40 MiB plus 64 KiB.
  while (received < (8 << 20)) {
    auto got = response->body->read(piece.data(), piece.size());
    ASSERT_TRUE(got.has_value() && *got > 0);
    received += *got;
  }
  // Only libcurl's receive buffer and the kernel's socket buffers lie between
  // what was sent and what was read.
  EXPECT_LT(settledBodyBytes(server) - received, kReceive + kSocketBuffersBound);
}

// Pieces are gathered for the sink only while libcurl has more at hand: a
// drive that pauses mid-body does not hold back what it sent before.
TEST(CurlStreamTransport, RelayHandsOnWhatHasArrivedBeforeWaitingForMore) {
  FakeHttpServer server;
  server.on("GET", "/pausing", Reply(200).generatedBody(100'000).stallAfter(1000));
  CurlStreamTransport transport;
  // If relay() held the first 1000 bytes back, the server would stay stalled and the sink would
  // not run to release it; the deadline turns that deadlock into a failure.
  auto ctx = Context::background().withTimeout(10s);
  auto response = transport.roundTrip(ctx, get(server.url("/pausing")));
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  std::string relayed;
  auto done = response->body->relay([&](std::string_view piece) {
    // The first call must bring just the 1000 bytes sent before the stall. The rest is let go from
    // inside the sink, so it cannot have arrived earlier.
    if (relayed.empty()) {
      EXPECT_EQ(piece, generatedBytes(0, 1000));
      EXPECT_TRUE(server.waitForStalled(1));
      server.releaseStalls();
    }
    relayed.append(piece);
    return true;
  });
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  EXPECT_TRUE(relayed == generatedBytes(0, 100'000));
}

// A drive that stops sending mid-body ends the exchange once the stall timeout
// passes; a reader that takes its time downstream is no stall.
TEST(CurlStreamTransport, ABodyThatStopsArrivingFailsButASlowReaderDoesNot) {
  FakeHttpServer server;
  server.on("GET", "/halting", Reply(200).generatedBody(100'000).stallAfter(1000));
  server.on("GET", "/big", Reply(200).generatedBody(32 << 20));
  CurlStreamTransport transport({.bodyStallTimeout = 200ms});

  // Bounded: a stall timeout that never fires ends the body as a deadline.
  auto halting =
      transport.roundTrip(Context::background().withTimeout(10s), get(server.url("/halting")));
  ASSERT_TRUE(halting.has_value()) << halting.error().detail;
  auto cut = relayAll(*halting->body);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, FailureKind::timeout);

  auto big = transport.roundTrip(Context::background(), get(server.url("/big")));
  ASSERT_TRUE(big.has_value()) << big.error().detail;
  std::uint64_t relayed = 0;
  auto whole = big->body->relay([&](std::string_view piece) {
    if (relayed == 0) std::this_thread::sleep_for(600ms);  // a player that pauses
    relayed += piece.size();
    return true;
  });
  ASSERT_TRUE(whole.has_value()) << whole.error().detail;
  EXPECT_EQ(relayed, 32u << 20);
}

// One body's own stall timeout replaces the transport's, only for it.
TEST(CurlStreamTransport, ABodyMayBeGivenItsOwnStallTimeout) {
  FakeHttpServer server;
  server.on("GET", "/halting", Reply(200).generatedBody(100'000).stallAfter(1000));
  CurlStreamTransport transport({.bodyStallTimeout = 1h});

  // Bounded: a stall timeout that never fires ends the body as a deadline.
  auto halting =
      transport.roundTrip(Context::background().withTimeout(10s), get(server.url("/halting")));
  ASSERT_TRUE(halting.has_value()) << halting.error().detail;
  ASSERT_TRUE(setBodyStallTimeout(*halting->body, 200ms));
  auto cut = relayAll(*halting->body);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, FailureKind::timeout);

  test_support::PiecewiseBody other("not a stream", 4);
  EXPECT_FALSE(setBodyStallTimeout(other, 200ms));
}

TEST(CurlStreamTransport, RefusingSinkEndsTheExchange) {
  FakeHttpServer server;
  server.on("GET", "/big", Reply(200).generatedBody(64 << 20));
  CurlStreamTransport transport;
  auto response = transport.roundTrip(Context::background(), get(server.url("/big")));
  ASSERT_TRUE(response.has_value());
  std::uint64_t taken = 0;
  auto relayed = response->body->relay([&](std::string_view piece) {
    taken += piece.size();
    // Turns false once 1 MiB has been taken, with most of the 64 MiB body still unread.
    return taken < (1 << 20);
  });
  ASSERT_FALSE(relayed.has_value());
  EXPECT_EQ(relayed.error().detail, sinkRefused().detail);
  response->body->close();
  // A connection with an unread body cannot carry another request, so giving up on the exchange
  // has to close it.
  EXPECT_TRUE(server.waitForClosedConnections(1));
}

// A sink refuses either inside libcurl's delivery (pieces handed on as they
// come) or once a step's gathered pieces go out; either way the body is cut
// short, and a read after the relay must not pass for its end.
TEST(CurlStreamTransport, ABodyCutShortByItsSinkNeverReadsAsEnded) {
  FakeHttpServer server;
  server.on("GET", "/big", Reply(200).generatedBody(4 << 20));
  for (std::size_t gathered : {std::size_t{1}, std::size_t{64} << 20}) {
    SCOPED_TRACE(gathered);
    CurlStreamTransport transport({.relayWriteBytes = gathered});
    auto response = transport.roundTrip(Context::background(), get(server.url("/big")));
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    auto relayed = response->body->relay([](std::string_view) { return false; });
    ASSERT_FALSE(relayed.has_value());
    EXPECT_EQ(relayed.error().detail, sinkRefused().detail);
    char byte;
    auto after = response->body->read(&byte, 1);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().detail, sinkRefused().detail);
  }
}

}  // namespace
}  // namespace nimbrel::net

// Connections the stream transport opens ahead of the requests it expects:
// the spare beside a stream, for the player's next seek, and preconnect().
#include "nimbrel/net/stream_pool.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "nimbrel/net/curl_stream_transport.h"
#include "tests/net/body_reading.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/ranged_file.h"
#include "tests/support/refusing_port.h"

namespace nimbrel::net {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::generatedBytes;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::servesRanges;

// 8 << 20 is 8388608 bytes, so the seek below to offset 4194304 lands exactly halfway, far from
// anything the first request has read.
constexpr std::uint64_t kFileBytes = 8 << 20;

// Only connectAhead is set here. The idle budget and the number of spares keep their defaults,
// which the tests read from StreamPoolLimits{} instead of writing a number down.
CurlStreamTransportSettings connectingAhead() {
  return {.connectAhead = true};
}

// The fixed Authorization value lets a test check that a connection opened ahead asks with the
// credentials of the stream it stands beside. The range is an argument because the tests later
// find a request among the recorded ones by that text.
Request ranged(const std::string& url, std::string range) {
  auto request = get(url);
  request.headers.set("Range", std::move(range));
  request.headers.set("Authorization", "Basic ZHJpdmU=");
  return request;
}

// A request opened ahead is told from the tests' own by asking for the first byte alone, so no
// test may send bytes=0-0 itself. A request without a Range header compares unequal and is not
// counted.
bool isWarmUp(const RecordedRequest& request) {
  return request.header("Range") == "bytes=0-0";
}

// The filter works on a snapshot of what the server recorded, and erasing keeps the order of
// arrival, so front() is the earliest warm-up.
std::vector<RecordedRequest> warmUps(const FakeHttpServer& server) {
  auto requests = server.requests();
  std::erase_if(requests, [](const RecordedRequest& request) { return !isWarmUp(request); });
  return requests;
}

// The connection that carried a request with `range`; 0 when none did.
std::uint64_t connectionOf(const FakeHttpServer& server, std::string_view range) {
  // When several requests carried the same range, the first to arrive decides. Each test therefore
  // gives the request it looks up a range of its own.
  auto requests = server.requests();
  auto found = std::find_if(requests.begin(), requests.end(),
                            [&](const RecordedRequest& r) { return r.header("Range") == range; });
  return found == requests.end() ? 0 : found->connection;
}

bool carriedAWarmUp(const FakeHttpServer& server, std::uint64_t connection) {
  auto opened = warmUps(server);
  return std::any_of(opened.begin(), opened.end(),
                     [&](const RecordedRequest& r) { return r.connection == connection; });
}

// Until the transport keeps `count` connections to the server idle.
bool waitForIdle(const CurlStreamTransport& transport, const FakeHttpServer& server,
                 std::size_t count) {
  // Polls every 5 ms and gives up after 10 s. Having more idle connections than asked also counts,
  // and callers assert the result, so a pool that never fills ends the test instead of hanging it.
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    if (transport.idleConnectionsForTesting(server.url()) >= count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The spares are made while the stream is still open, then the stream is dropped and the seek
// sent. The seek's connection number is looked up among the warm-ups to prove which connection
// carried it.
TEST(StreamPool, ASeekGoesOutOnTheSpareItsStreamLeftBehind) {
  FakeHttpServer server;
  server.on("GET", "/film", servesRanges({.size = kFileBytes}));
  CurlStreamTransport transport(connectingAhead());
  auto playing =
      transport.roundTrip(Context::background(), ranged(server.url("/film"), "bytes=0-"));
  ASSERT_TRUE(playing.has_value()) << playing.error().detail;
  transport.keepSpareBeside(*playing);
  // Without this wait the seek could leave before a spare is ready and open its own connection,
  // and the test would depend on timing.
  ASSERT_TRUE(waitForIdle(transport, server, StreamPoolLimits{}.spares));
  playing->body->close();  // abandoned mid-body: its connection goes

  auto seek = transport.roundTrip(Context::background(),
                                  ranged(server.url("/film"), "bytes=4194304-4194313"));
  ASSERT_TRUE(seek.has_value()) << seek.error().detail;
  EXPECT_EQ(seek->status, 206);
  // Both ends of a range are included: 4194304 to 4194313 is 10 bytes.
  EXPECT_EQ(readAll(*seek->body), generatedBytes(4194304, 10));

  auto seekOn = connectionOf(server, "bytes=4194304-4194313");
  EXPECT_TRUE(carriedAWarmUp(server, seekOn));
  EXPECT_NE(connectionOf(server, "bytes=0-"), seekOn);
  // A spare asks for the first byte with the stream's own credentials.
  auto spare = warmUps(server).front();
  EXPECT_EQ(spare.header("Authorization"), "Basic ZHJpdmU=");
  // If-Range ties a range to one version of the file. The spare only needs an answer that leaves
  // its connection usable, so it sends no such condition.
  EXPECT_FALSE(spare.header("If-Range").has_value());
}

// Two servers stand for two origins. Spares are idle on the first when a request goes to the
// second, and the counts on both sides show where it went.
TEST(StreamPool, ASpareNeverCarriesARequestToAnotherOrigin) {
  FakeHttpServer drive;
  FakeHttpServer other;
  drive.on("GET", "/film", servesRanges({.size = kFileBytes}));
  other.on("GET", "/clip", servesRanges({.size = 100}));
  CurlStreamTransport transport(connectingAhead());
  auto playing = transport.roundTrip(Context::background(), ranged(drive.url("/film"), "bytes=0-"));
  ASSERT_TRUE(playing.has_value()) << playing.error().detail;
  transport.keepSpareBeside(*playing);
  const auto spares = StreamPoolLimits{}.spares;
  ASSERT_TRUE(waitForIdle(transport, drive, spares));

  auto elsewhere =
      transport.roundTrip(Context::background(), ranged(other.url("/clip"), "bytes=0-9"));
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().detail;
  EXPECT_EQ(readAll(*elsewhere->body), generatedBytes(0, 10));
  // A request sent over the wrong connection would reach the first server and raise this count,
  // while the idle count below would fall if a spare had been taken or dropped.
  EXPECT_EQ(drive.requestCount(), 1 + spares);  // the stream and its spares
  EXPECT_EQ(transport.idleConnectionsForTesting(drive.url()), spares);
  EXPECT_EQ(other.connectionsAccepted(), 1u);
}

// A spare on which its drive wrote, or hung up, while it waited is gone: the
// seek opens a connection of its own.
TEST(StreamPool, ASpareItsDriveWroteOnIsNotUsed) {
  FakeHttpServer server;
  server.on("GET", "/film", [](const RecordedRequest& request) {
    auto answer = servesRanges({.size = kFileBytes})(request);
    // The warm-up gets its proper answer, and 100 ms later the server writes a second one nobody
    // asked for. The delay lets the connection become idle first, so the stray bytes arrive while
    // it waits.
    return isWarmUp(request) ? answer.afterAnswer("HTTP/1.1 200 OK\r\n\r\n", 100ms) : answer;
  });
  CurlStreamTransport transport(connectingAhead());
  auto playing =
      transport.roundTrip(Context::background(), ranged(server.url("/film"), "bytes=0-"));
  ASSERT_TRUE(playing.has_value()) << playing.error().detail;
  transport.keepSpareBeside(*playing);
  ASSERT_TRUE(waitForIdle(transport, server, 1));
  // This waits for the opposite of waitForIdle: the count must fall back to 0, with no request
  // made in between to prompt it.
  for (auto end = Clock::now() + 10s;
       transport.idleConnectionsForTesting(server.url()) > 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(transport.idleConnectionsForTesting(server.url()), 0u);
  // The stream is closed only now, when no idle connection is left, so the seek has to open one.
  playing->body->close();

  auto seek = transport.roundTrip(Context::background(), ranged(server.url("/film"), "bytes=5-9"));
  ASSERT_TRUE(seek.has_value()) << seek.error().detail;
  EXPECT_EQ(readAll(*seek->body), generatedBytes(5, 5));
  EXPECT_FALSE(carriedAWarmUp(server, connectionOf(server, "bytes=5-9")));
}

// The link is handed to preconnect with the range the real request will use. What goes ahead asks
// for bytes=0-0 all the same, as the last check shows.
TEST(StreamPool, AConnectionOpenedAheadSparesTheNextRequestItsHandshakes) {
  FakeHttpServer server;
  server.on("GET", "/film", servesRanges({.size = kFileBytes}));
  CurlStreamTransport transport(connectingAhead());
  auto link = ranged(server.url("/film"), "bytes=0-");
  transport.preconnect(link);
  ASSERT_TRUE(waitForIdle(transport, server, 1));

  auto first = transport.roundTrip(Context::background(), link);
  ASSERT_TRUE(first.has_value()) << first.error().detail;
  EXPECT_EQ(first->status, 206);
  // Requests are recorded in order of arrival: 0 is the warm-up and 1 the real request. Equal
  // connection numbers mean that the second paid for no new connection.
  EXPECT_EQ(server.requests().at(1).connection, server.requests().at(0).connection);
  EXPECT_TRUE(isWarmUp(server.requests().at(0)));
}

// A connection asked for beside a request that will take the idle one is
// opened on a connection of its own, leaving the idle one to that request.
TEST(StreamPool, AConnectionAskedForBesideARequestLeavesTheIdleOneAlone) {
  FakeHttpServer server;
  server.on("GET", "/film", servesRanges({.size = kFileBytes}));
  CurlStreamTransport transport(connectingAhead());
  auto link = ranged(server.url("/film"), "bytes=0-");
  transport.preconnect(link);
  ASSERT_TRUE(waitForIdle(transport, server, 1));
  // The 2 counts the idle connection already there: one is idle, so one more is opened, which
  // makes two connections accepted and two warm-ups in all.
  transport.preconnect(link, 2);
  ASSERT_TRUE(waitForIdle(transport, server, 2));
  EXPECT_EQ(server.connectionsAccepted(), 2u);
  EXPECT_EQ(warmUps(server).size(), 2u);
}

// Whatever the connection opened ahead meets, the request after it opens its
// own and gets its answer.
TEST(StreamPool, AConnectionOpenedAheadThatFailsCostsTheRequestNothing) {
  struct Case {
    const char* name;
    Reply warmUpAnswer;
  };
  const Case cases[] = {
      {"a reset", Reply(206).resetBeforeHead()},
      {"a range ignored", Reply(200).generatedBody(kFileBytes)},
      {"a drive that hangs up",
       Reply(206).header("Content-Range", "bytes 0-0/9").body("!").closeConnection()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    // Only the warm-up meets the failure under test. Any other request gets a proper ranged
    // answer, so a failure further down can come only from the pool.
    server.on("GET", "/film", [&](const RecordedRequest& request) {
      return isWarmUp(request) ? c.warmUpAnswer : servesRanges({.size = kFileBytes})(request);
    });
    CurlStreamTransport transport(connectingAhead());
    transport.preconnect(ranged(server.url("/film"), "bytes=0-"));
    // In each case the connection opened ahead must end, even where the server answered 200 with
    // the whole 8 MiB. Waiting for that keeps the request from racing it.
    ASSERT_TRUE(server.waitForClosedConnections(1));
    auto request =
        transport.roundTrip(Context::background(), ranged(server.url("/film"), "bytes=10-19"));
    ASSERT_TRUE(request.has_value()) << request.error().detail;
    EXPECT_EQ(readAll(*request->body), generatedBytes(10, 10));
    auto seen = server.requests();
    auto asked = std::find_if(seen.begin(), seen.end(), [](const RecordedRequest& request) {
      return request.header("Range") == "bytes=10-19";
    });
    ASSERT_NE(asked, seen.end());
    EXPECT_EQ(asked->connection, 2u);  // the one opened ahead was the first, and is gone
  }

  test_support::RefusingPort refusing;
  CurlStreamTransport transport(connectingAhead());
  // Nothing listens on this port, so the attempt made ahead fails too. The request after it must
  // still report its own network failure.
  transport.preconnect(get(refusing.url("/film")));
  auto refused = transport.roundTrip(Context::background(), get(refusing.url("/film")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FailureKind::network);
}

// Spares live in the idle budget: none where the budget has no room.
TEST(StreamPool, NoSpareBeyondTheIdleBudget) {
  FakeHttpServer server;
  server.on("GET", "/film", servesRanges({.size = kFileBytes}));
  // connectAhead stays on, so the empty budget alone must stop both ways of opening ahead,
  // keepSpareBeside and preconnect.
  CurlStreamTransport transport({.connection = {.maxIdleConnections = 0}, .connectAhead = true});
  auto playing =
      transport.roundTrip(Context::background(), ranged(server.url("/film"), "bytes=0-"));
  ASSERT_TRUE(playing.has_value()) << playing.error().detail;
  transport.keepSpareBeside(*playing);
  transport.preconnect(ranged(server.url("/film"), "bytes=0-"));
  // A whole exchange runs after both calls before the warm-ups are counted, so the check does not
  // come straight after asking.
  auto other = transport.roundTrip(Context::background(), ranged(server.url("/film"), "bytes=0-9"));
  ASSERT_TRUE(other.has_value()) << other.error().detail;
  EXPECT_EQ(readAll(*other->body), generatedBytes(0, 10));
  EXPECT_TRUE(warmUps(server).empty());
}

TEST(StreamPool, ATransportThatGoesEndsTheConnectionsItWasOpening) {
  FakeHttpServer server;
  server.on("GET", "/film", Reply(206).stallBeforeHead());
  {
    CurlStreamTransport transport(connectingAhead());
    transport.preconnect(get(server.url("/film")));
    // The transport is destroyed at the closing brace with its request still unanswered. Without
    // this wait it could go before any connection had reached the server, and there would be none
    // to see closed.
    ASSERT_TRUE(server.waitForStalled(1));
  }
  EXPECT_TRUE(server.waitForClosedConnections(1));
}

}  // namespace
}  // namespace nimbrel::net

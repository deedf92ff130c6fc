// The asset proxy's connections to a far drive: the player's seek and first
// request find their handshakes done.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "nimbrel/asset.h"
#include "nimbrel/net/curl_transport.h"
#include "tests/engine/drive_fixture.h"
#include "tests/net/body_reading.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/ranged_file.h"

namespace nimbrel::test_support {
namespace {

using namespace std::chrono_literals;

class AssetConnections : public DriveEngineTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(connect("acc").status, 200);
    download_.on("GET", "/films/film", servesRanges({.size = 8 << 20}));
    drive_.onResolve([this](const net::Context&, const std::string&, const std::string&) {
      return providers::Link{
          download_.url("/films/film"), {{"Authorization", "Basic ZHJpdmU="}}, std::nullopt};
    });
  }

  std::string proxied() {
    auto resolved = post("/v1/files/resolve", {{"account_id", "acc"}, {"file_id", "film"}});
    EXPECT_EQ(resolved.status, 200);
    return std::string(resolved.json().at("url").as_string().subview(engine_.baseURL().size()));
  }

  Answer play(const std::string& target, std::string range) {
    return engine_.call("GET", target, {bearer(), {"Range", std::move(range)}});
  }

  bool waitForIdleConnection() {
    auto& transport = engine_.state().assets.transport;
    for (auto end = net::Clock::now() + 10s; net::Clock::now() < end;) {
      if (transport.idleConnectionsForTesting(download_.url()) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The connection that carried the request for `range`.
  std::uint64_t connectionOf(std::string_view range) const {
    auto requests = download_.requests();
    auto found = std::find_if(requests.begin(), requests.end(),
                              [&](const RecordedRequest& r) { return r.header("Range") == range; });
    return found == requests.end() ? 0 : found->connection;
  }

  FakeHttpServer download_;
};

TEST_F(AssetConnections, AResolvedLinkHasItsConnectionOpenedBeforeThePlayerAsks) {
  auto target = proxied();
  ASSERT_TRUE(waitForIdleConnection());
  auto played = play(target, "bytes=0-9");
  EXPECT_EQ(played.status, 206);
  EXPECT_EQ(played.body, generatedBytes(0, 10));
  EXPECT_EQ(connectionOf("bytes=0-9"), connectionOf("bytes=0-0"));
  EXPECT_EQ(download_.requests().front().header("Authorization"), "Basic ZHJpdmU=");
}

// The player abandons a body to seek; its next request goes out on the spare
// kept beside the stream, not on a new connection.
TEST_F(AssetConnections, APlayersSeekGoesOutOnTheSpareBesideItsStream) {
  auto target = proxied();
  auto request = net::get(engine_.baseURL() + target);
  request.headers.add(bearer().first, bearer().second);
  request.headers.add("Range", "bytes=0-");
  net::CurlTransport player;
  auto playing = player.roundTrip(net::Context::background(), request);
  ASSERT_TRUE(playing.has_value());
  char piece[16 * 1024];
  ASSERT_TRUE(playing->body->read(piece, sizeof piece).has_value());
  ASSERT_TRUE(waitForIdleConnection());
  playing->body->close();

  auto seek = play(target, "bytes=4194304-4194313");
  EXPECT_EQ(seek.status, 206);
  EXPECT_EQ(seek.body, generatedBytes(4194304, 10));
  auto seekOn = connectionOf("bytes=4194304-4194313");
  EXPECT_NE(seekOn, connectionOf("bytes=0-"));
  auto requests = download_.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const RecordedRequest& r) {
    return r.connection == seekOn && r.header("Range") == "bytes=0-0";
  })) << "the seek went out on a connection of its own";
}

// A drive held to one connection at a time (Baidu's) gets no connection
// opened ahead and no spare: a second connection is what it counts.
TEST_F(AssetConnections, ADriveHeldToOneConnectionGetsNoneAhead) {
  ASSERT_EQ(connect("solo", "c1", "baidu").status, 200);
  auto resolved = post("/v1/files/resolve", {{"account_id", "solo"}, {"file_id", "film"}});
  ASSERT_EQ(resolved.status, 200);
  auto target =
      std::string(resolved.json().at("url").as_string().subview(engine_.baseURL().size()));
  auto played = play(target, "bytes=0-1023");
  EXPECT_EQ(played.status, 206);
  EXPECT_EQ(played.body, generatedBytes(0, 1024));
  // Nothing may come, so nothing can be waited for: a while is given to what
  // would have come at once.
  for (auto end = net::Clock::now() + 200ms; net::Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(download_.requestCount(), 1u);
  EXPECT_EQ(download_.connectionsAccepted(), 1u);
}

}  // namespace
}  // namespace nimbrel::test_support

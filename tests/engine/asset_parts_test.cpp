// A drive that gives one connection less than the player takes: the proxy
// reads ahead in parts over a few connections, checks each like a resume,
// and hands the bytes on in order; a fast drive, a Baidu account and a
// player that leaves see no part run on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/engine/asset_fixture.h"
#include "tests/support/ranged_file.h"

namespace nimbrel::test_support {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kFileBytes = 3 << 20;
constexpr const char* kTag = "\"v1\"";
const RangedFile kFilm{.size = kFileBytes, .entityTag = kTag};

// About 3 MB/s for each connection.
Reply dripping(Reply reply, std::chrono::milliseconds pause = 5ms) {
  return reply.pieceSize(16 * 1024).delayPieces(pause);
}

EngineOptions partsSoon() {
  EngineOptions options;
  // The spare a stream keeps for its player's seek (asset_connections_test)
  // would be requests and a connection of its own here.
  options.assets.connectAhead = false;
  options.streams.slowWindow = 50ms;
  options.streams.resumeStall = 5s;
  options.streams.resumePause = 10ms;
  options.streams.minPartBytes = 128 * 1024;
  options.streams.streamBufferBytes = 2 << 20;
  options.streams.progressBytes = 64 * 1024;
  return options;
}

class AssetParts : public AssetEngineTest {
 protected:
  AssetParts() : AssetEngineTest(partsSoon()) {}

  // Serves the film, every answer as `shape` makes it from the file's own
  // and the number of the request (from 0).
  void serve(std::function<Reply(Reply, int)> shape) {
    download_.on("GET", "/files/film",
                 [this, shape = std::move(shape)](const RecordedRequest& request) {
                   return shape(kFilm.answer(request), requests_++);
                 });
  }

  // Every request after the player's own (the one numbered `player`) asked
  // for a range of the version.
  void expectRangesOfTheVersion(std::size_t player = 0) {
    auto seen = download_.requests();
    for (std::size_t i = player + 1; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].header("Range").has_value()) << i;
      EXPECT_EQ(seen[i].header("If-Range"), kTag) << i;
    }
  }

  std::atomic<int> requests_ = 0;
};

TEST_F(AssetParts, ASlowDriveIsReadAheadInPartsAndHandedOnInOrder) {
  struct Case {
    const char* name;
    std::function<Reply(Reply, int)> shape;
  };
  const Case cases[] = {
      {"parts at one pace", [](Reply r, int) { return dripping(std::move(r)); }},
      {"a slow part beside fast ones",
       [](Reply r, int n) { return dripping(std::move(r), n % 2 == 1 ? 20ms : 2ms); }},
      {"a part that resets",
       [](Reply r, int n) {
         if (n == 2) r.resetAfter(100 * 1024);
         return dripping(std::move(r));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests_ = 0;
    serve(c.shape);
    // The last case's parts may still be leaving the server.
    ASSERT_TRUE(download_.settleAnswers());
    auto before = download_.requestCount();
    auto played = readToTheEnd("film");
    EXPECT_EQ(played.status, 200);
    EXPECT_TRUE(played.whole);
    EXPECT_TRUE(played.body == kFilm.bytes(0, kFileBytes));
    EXPECT_GE(download_.requestCount() - before, 3u);
    expectRangesOfTheVersion(before);
    EXPECT_GE(download_.mostAnswersAtOnce(), 2u);
    EXPECT_LE(download_.mostAnswersAtOnce(), 4u);  // WebDAV's and a scripted drive's maximum
  }
  EXPECT_TRUE(noActiveStreams());
  EXPECT_GE(traffic().at("received_bytes").as_int64(), 3 * static_cast<std::int64_t>(kFileBytes));
}

TEST_F(AssetParts, APartOfAnotherVersionCutsTheStream) {
  auto changed = kFilm;
  changed.entityTag = "\"v2\"";
  changed.patternOffset = 7;
  download_.on("GET", "/files/film", [&](const RecordedRequest& request) {
    if (requests_++ == 0) return dripping(kFilm.answer(request));
    auto unconditional = request;
    std::erase_if(unconditional.headers, [](const Header& h) { return h.first == "If-Range"; });
    return dripping(changed.answer(unconditional));
  });
  auto played = readToTheEnd("film");
  EXPECT_FALSE(played.whole);
  EXPECT_LT(played.body.size(), kFileBytes);
  EXPECT_TRUE(played.body == kFilm.bytes(0, played.body.size()));
  EXPECT_GE(requests_, 2);
  EXPECT_TRUE(noActiveStreams());
}

TEST_F(AssetParts, APlayerThatLeavesEndsEveryPartAtOnce) {
  RangedFile big{.size = 1ull << 30, .entityTag = kTag};
  download_.on("GET", "/files/film",
               [&](const RecordedRequest& request) { return dripping(big.answer(request)); });
  auto response = open("film", net::Context::background());
  ASSERT_TRUE(response.has_value());
  char piece[64 * 1024];
  // Read on, as a player does, until parts run beside the player's own.
  for (auto end = net::Clock::now() + 10s;
       download_.requestCount() < 3 && net::Clock::now() < end;) {
    ASSERT_TRUE(response->body->read(piece, sizeof piece));
  }
  ASSERT_GE(download_.requestCount(), 3u);
  EXPECT_EQ(traffic().at("active_streams").as_int64(), 1);
  response->body->close();
  EXPECT_TRUE(noActiveStreams());
  EXPECT_TRUE(download_.waitForClosedConnections(download_.connectionsAccepted()));
}

class FastAssetParts : public AssetEngineTest {
 protected:
  FastAssetParts() : AssetEngineTest(fastDriveOptions()) {}
  static EngineOptions fastDriveOptions() {
    auto options = partsSoon();
    options.streams.slowWindow = 20ms;  // looks often, finds it fast every time
    // Far below what loopback brings even under a sanitizer on a busy
    // machine, where a window may catch the drive's thread descheduled.
    options.streams.slowBytesPerSecond = 1 << 20;
    return options;
  }
};

TEST_F(FastAssetParts, AFastDriveNeverOpensASecondConnection) {
  RangedFile large{.size = 256 << 20, .entityTag = kTag};
  download_.on("GET", "/files/film",
               [&](const RecordedRequest& request) { return large.answer(request); });
  auto played = readToTheEnd("film");
  EXPECT_TRUE(played.whole);
  EXPECT_EQ(played.body.size(), large.size);
  EXPECT_EQ(download_.requestCount(), 1u);
}

class AccountParts : public AssetParts {
 protected:
  void SetUp() override {}
};

TEST_F(AccountParts, BaiduKeepsToOneConnectionAndTheHostMayChooseAnother) {
  connectAccount("baidu");
  serve([](Reply r, int) { return dripping(std::move(r)); });
  auto played = readToTheEnd("film");
  EXPECT_TRUE(played.whole);
  EXPECT_TRUE(played.body == kFilm.bytes(0, kFileBytes));
  EXPECT_EQ(download_.requestCount(), 1u);

  ASSERT_EQ(post("/v1/accounts/connect",
                 {{"account_id", "acc"}, {"provider", "baidu"}, {"stream_connections", 2}})
                .status,
            200);
  played = readToTheEnd("film");
  EXPECT_TRUE(played.whole);
  EXPECT_TRUE(played.body == kFilm.bytes(0, kFileBytes));
  EXPECT_GT(download_.requestCount(), 2u);
  EXPECT_EQ(download_.mostAnswersAtOnce(), 2u);
}

}  // namespace
}  // namespace nimbrel::test_support

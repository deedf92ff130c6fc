// A real player through the engine: ffprobe and ffmpeg read a video that
// rclone serves over WebDAV, through the proxy URL of a resolve answer, with
// the one header that answer names; and ffmpeg decodes a whole video from a
// drive whose connections break every few MiB.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/engine/asset_fixture.h"
#include "tests/engine/engine_with_webdav.h"
#include "tests/support/media_tools.h"
#include "tests/support/ranged_file.h"
#include "tests/support/temp_dir.h"

namespace nimbrel::test_support {
namespace {

using test_support::MediaInput;
using test_support::MediaStream;

constexpr int kSeconds = 6;

class RealPlayer : public EngineWithWebdav {
 protected:
  static void SetUpTestSuite() {
    EngineWithWebdav::SetUpTestSuite([](const std::filesystem::path& folder) {
      std::filesystem::create_directories(folder / "海边");
      // Its index (moov) comes last, so the player seeks before it plays.
      test_support::makeTestVideo(folder / "海边" / "日落 1.mp4", kSeconds);
    });
  }

  [[nodiscard]] std::filesystem::path onDisk() const {
    return folder().path() / "海边" / "日落 1.mp4";
  }
};

TEST_F(RealPlayer, ProbesAndDecodesFromTheMiddleAsFromDisk) {
  ASSERT_EQ(connect().status, 200);
  auto resolved =
      post("/v1/files/resolve",
           {{"account_id", "dav"}, {"file_id", "/海边/日落 1.mp4"}, {"path", "/海边/日落 1.mp4"}});
  ASSERT_EQ(resolved.status, 200);
  const auto& answer = resolved.json.as_object();
  MediaInput proxied{
      std::string(answer.at("url").as_string()),
      "Authorization: " + std::string(answer.at("headers").at("Authorization").as_string())};

  auto probe = test_support::probeMedia(proxied);
  EXPECT_EQ(probe.streams, (std::vector<MediaStream>{{.codecType = "video", .codecName = "h264"},
                                                     {.codecType = "audio", .codecName = "aac"}}));
  EXPECT_NEAR(probe.durationSeconds, kSeconds, 0.1);

  auto fromDisk = test_support::decodedFrames({onDisk().string(), ""}, 3, 2);
  EXPECT_EQ(fromDisk.size(), 50u);  // 2 s at 25 frames a second
  EXPECT_EQ(test_support::decodedFrames(proxied, 3, 2), fromDisk);
}

class PlayerOnABreakingDrive : public AssetEngineTest {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir();
    test_support::makeTestVideo(video(), kLongSeconds, "1280x720");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  [[nodiscard]] static std::filesystem::path video() { return folder_->path() / "film.mp4"; }

  static constexpr int kLongSeconds = 16;
  static inline TempDir* folder_ = nullptr;
};

TEST_F(PlayerOnABreakingDrive, DecodesTheWholeVideoAsFromDisk) {
  std::ifstream in(video(), std::ios::binary);
  const std::string contents{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(contents.size(), 4u << 20);
  const RangedFile film{.size = contents.size(),
                        .entityTag = "\"film-1\"",
                        .contents = &contents,
                        .resetEvery = 2 << 20};
  download_.on("GET", "/files/film",
               [&](const RecordedRequest& request) { return film.answer(request); });
  MediaInput proxied{engine_.baseURL() + proxyTarget("film"),
                     bearer().first + ": " + bearer().second};

  auto fromDisk = test_support::decodedFrames({video().string(), ""}, 0, kLongSeconds);
  EXPECT_EQ(fromDisk.size(), 25u * kLongSeconds);
  EXPECT_EQ(test_support::decodedFrames(proxied, 0, kLongSeconds), fromDisk);
  EXPECT_GT(download_.requestCount(), 3u);  // it did break
  EXPECT_TRUE(noActiveStreams());
}

}  // namespace
}  // namespace nimbrel::test_support

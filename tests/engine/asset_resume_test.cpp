// A player's stream that outlives the drive's connection: where the drive's
// body breaks off, ends short or falls silent, the proxy asks for the rest of
// the same version and the player sees one unbroken answer; where the rest
// is not the same version's, or the drive keeps breaking without progress,
// the player's body is cut as before.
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
constexpr const char* kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

EngineOptions resumingQuickly() {
  EngineOptions options;
  // The spare a stream keeps for its player's seek (asset_connections_test)
  // would be requests and a connection of its own here.
  options.assets.connectAhead = false;
  options.streams.resumeStall = 300ms;
  options.streams.resumePause = 10ms;
  options.streams.progressBytes = 256 * 1024;
  options.streams.slowBytesPerSecond = 0;  // one connection throughout
  return options;
}

class AssetResume : public AssetEngineTest {
 protected:
  AssetResume() : AssetEngineTest(resumingQuickly()) {}

  // Serves `file` at /files/film; the first answer misbehaves as `first`
  // says, the later ones as the file does.
  void serve(RangedFile file, std::function<Reply(Reply)> first = {}) {
    file_ = std::move(file);
    download_.on("GET", "/files/film",
                 [this, first = std::move(first)](const RecordedRequest& request) {
                   auto reply = file_.answer(request);
                   return answers_++ == 0 && first ? first(std::move(reply)) : reply;
                 });
  }

  [[nodiscard]] std::vector<std::string> rangesAsked() const {
    std::vector<std::string> ranges;
    for (const auto& request : download_.requests()) {
      ranges.push_back(request.header("Range").value_or("") + " " +
                       request.header("If-Range").value_or(""));
    }
    return ranges;
  }

  RangedFile file_;
  std::atomic<int> answers_ = 0;
};

const RangedFile kFilm{.size = kFileBytes, .entityTag = kTag, .lastModified = kDate};

// Every way a drive's body can end before its bytes do, for a whole file
// and for a range: the rest is asked for from the first byte still owed, with
// the version's tag, and the player gets every byte once.
TEST_F(AssetResume, ABodyThatBreaksOffIsContinuedWhereItBroke) {
  struct Case {
    const char* name;
    std::function<Reply(Reply)> misbehave;
    std::uint64_t brokeAt = 1'000'000;
    bool rangeOnly = false;  // a whole file sent chunked tells no length to check
  };
  const Case cases[] = {
      {"a reset", [](Reply r) { return r.resetAfter(1'000'000); }},
      {"a short close", [](Reply r) { return r.closeAfter(1'000'000); }},
      {"a short close, chunked",
       [](Reply r) { return r.framing(Reply::Framing::chunked).closeAfter(1'000'000); }, 1'000'000,
       true},
      {"a stall mid-body", [](Reply r) { return r.stallAfter(1'000'000); }},
      {"a stall after the head", [](Reply r) { return r.stallAfter(0); }, 0},
  };
  for (const auto& c : cases) {
    for (bool ranged : {false, true}) {
      if (c.rangeOnly && !ranged) continue;
      SCOPED_TRACE(std::string(c.name) + (ranged ? ", a range" : ", the whole file"));
      answers_ = 0;
      serve(kFilm, c.misbehave);
      auto firstAsked = download_.requestCount();
      std::uint64_t from = ranged ? 100'000 : 0;
      auto played =
          readToTheEnd("film", ranged ? std::vector<net::Headers::Field>{{"Range", "bytes=100000-"}}
                                      : std::vector<net::Headers::Field>{});
      EXPECT_EQ(played.status, ranged ? 206 : 200);
      EXPECT_TRUE(played.whole);
      EXPECT_TRUE(played.body == kFilm.bytes(from, kFileBytes - from));
      auto asked = rangesAsked();
      ASSERT_EQ(asked.size(), firstAsked + 2);
      EXPECT_EQ(asked.back(), "bytes=" + std::to_string(from + c.brokeAt) + "-" +
                                  std::to_string(kFileBytes - 1) + " " + kTag);
      download_.releaseStalls();
    }
  }
  EXPECT_TRUE(noActiveStreams());
}

// A drive that resets every few hundred KiB is followed to the end, and
// what the counters show is what was read from it.
TEST_F(AssetResume, ADriveThatBreaksOftenButProgressesIsFollowedToTheEnd) {
  auto film = kFilm;
  film.resetEvery = 300 * 1024;
  serve(film);
  auto played = readToTheEnd("film");
  EXPECT_TRUE(played.whole);
  EXPECT_TRUE(played.body == film.bytes(0, kFileBytes));
  EXPECT_EQ(download_.requestCount(), (kFileBytes + 300 * 1024 - 1) / (300 * 1024));
  EXPECT_TRUE(noActiveStreams());
  EXPECT_EQ(traffic().at("received_bytes").as_int64(), static_cast<std::int64_t>(kFileBytes));
}

// Bytes of another version are never spliced in: the player's body is cut,
// and every byte it got is the first version's.
TEST_F(AssetResume, TheRestOfAnotherVersionCutsTheBody) {
  auto changed = kFilm;
  changed.entityTag = "\"v2\"";
  changed.patternOffset = 7;
  struct Case {
    const char* name;
    std::function<Reply(const RecordedRequest&)> later;
  };
  const Case cases[] = {
      {"a 200 to the If-Range", [&](const RecordedRequest& r) { return changed.answer(r); }},
      {"a range of another tag, If-Range ignored",
       [&](const RecordedRequest& r) {
         auto unconditional = r;
         unconditional.headers.clear();
         unconditional.headers.emplace_back("Range", r.header("Range").value_or(""));
         return changed.answer(unconditional);
       }},
      {"a range of another length",
       [&](const RecordedRequest& r) {
         auto longer = kFilm;
         longer.size += 1;
         return longer.answer(r);
       }},
      {"nothing there any more", [](const RecordedRequest&) { return Reply(416); }},
      {"a server error", [](const RecordedRequest&) { return Reply(503); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_ = 0;
    download_.on("GET", "/files/film", [&](const RecordedRequest& request) {
      if (answers_++ == 0) return kFilm.answer(request).resetAfter(200'000);
      return c.later(request);
    });
    auto played = readToTheEnd("film");
    EXPECT_EQ(played.status, 200);
    EXPECT_FALSE(played.whole);
    EXPECT_EQ(played.body.size(), 200'000u);
    EXPECT_TRUE(played.body == kFilm.bytes(0, played.body.size()));
    EXPECT_EQ(answers_, 2);
  }
  EXPECT_TRUE(noActiveStreams());
}

TEST_F(AssetResume, ARefusedResumeGetsAFreshLinkOnce) {
  int resolutions = 0;
  linkTo([&](const std::string&) {
    return download_.url(++resolutions == 1 ? "/files/stale" : "/files/fresh");
  });
  int staleAnswers = 0;
  download_.on("GET", "/files/stale", [&](const RecordedRequest& request) {
    return staleAnswers++ == 0 ? kFilm.answer(request).resetAfter(500'000) : Reply(403);
  });
  download_.on("GET", "/files/fresh",
               [&](const RecordedRequest& request) { return kFilm.answer(request); });
  auto played = readToTheEnd("film");
  EXPECT_TRUE(played.whole);
  EXPECT_TRUE(played.body == kFilm.bytes(0, kFileBytes));
  EXPECT_EQ(drive_.count("invalidate"), 1u);
  EXPECT_EQ(drive_.count("resolve"), 2u);
  EXPECT_EQ(download_.requests().back().header("Range"),
            "bytes=500000-" + std::to_string(kFileBytes - 1));

  // Refused again with the fresh link: cut, without a third resolution.
  resolutions = 0;
  linkTo([&](const std::string&) {
    ++resolutions;
    return download_.url("/files/stale");
  });
  staleAnswers = 0;
  auto refused = readToTheEnd("other");
  EXPECT_FALSE(refused.whole);
  EXPECT_EQ(refused.body.size(), 500'000u);
  EXPECT_EQ(resolutions, 2);  // the player's request and the refresh
}

// A drive that breaks every few KiB is given up on after a few resumes in a
// row, as a stream that cannot be continued ends.
TEST_F(AssetResume, ADriveThatBreaksWithoutProgressIsGivenUpOn) {
  auto film = kFilm;
  film.resetEvery = 10'000;
  serve(film);
  auto played = readToTheEnd("film");
  EXPECT_FALSE(played.whole);
  EXPECT_EQ(played.body.size(), 40'000u);
  EXPECT_EQ(download_.requestCount(), 4u);  // the player's and three resumes
  EXPECT_TRUE(noActiveStreams());
}

TEST_F(AssetResume, ADriveWithoutValidatorsIsContinuedOnLengthAlone) {
  auto film = kFilm;
  film.entityTag.clear();
  film.lastModified.clear();
  serve(film, [](Reply r) { return r.resetAfter(700'000); });
  auto played = readToTheEnd("film");
  EXPECT_TRUE(played.whole);
  EXPECT_TRUE(played.body == film.bytes(0, kFileBytes));
  EXPECT_EQ(rangesAsked().back(), "bytes=700000-" + std::to_string(kFileBytes - 1) + " ");

  // Without ranges, or without a length, a break is the end.
  for (auto noLength : {false, true}) {
    SCOPED_TRACE(noLength ? "sent chunked" : "no ranges");
    film.acceptsRanges = noLength;
    answers_ = 0;
    serve(film, [noLength](Reply r) {
      if (noLength) r.framing(Reply::Framing::chunked);
      return r.resetAfter(700'000);
    });
    auto cut = readToTheEnd("film");
    EXPECT_FALSE(cut.whole);
    EXPECT_EQ(cut.body.size(), 700'000u);
    EXPECT_EQ(answers_, 1);
  }
}

}  // namespace
}  // namespace nimbrel::test_support

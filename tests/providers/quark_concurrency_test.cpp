// The Quark client shared by drive requests and by the threads the engine
// calls it from while they run: the asset proxy's observed answers, account
// answers reading the credential, and preview lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "nimbrel/net/cookie.h"
#include "nimbrel/providers/quark.h"
#include "tests/providers/fake_quark_drive.h"
#include "tests/support/joining_thread.h"
#include "tests/support/release_on_exit.h"
#include "tests/support/result_matchers.h"

namespace nimbrel::providers {
namespace {

using namespace test_support;

// The names of a cookie string; fails the test when one repeats or "a=1" is lost.
std::set<std::string> namesOf(const std::string& cookie) {
  std::set<std::string> names;
  bool kept = false;
  for (const auto& [name, value] : net::parseCookieHeader(cookie)) {
    EXPECT_TRUE(names.insert(name).second) << cookie;
    kept |= name == "a" && value == "1";
  }
  EXPECT_TRUE(kept) << cookie;
  return names;
}

int apiValue(const std::string& cookie) {
  for (const auto& [name, value] : net::parseCookieHeader(cookie)) {
    if (name == "api") return std::stoi(value);
  }
  return -1;
}

net::Response proxiedAnswer(std::string sentCookie, int renewal) {
  net::Response response;
  response.status = 206;
  response.request.url = "https://dl.quark.localhost/media";
  response.request.headers.set("Cookie", std::move(sentCookie));
  response.headers.add("Set-Cookie",
                       "proxy=" + std::to_string(renewal) + "; Domain=.quark.localhost; Path=/");
  return response;
}

TEST(QuarkConcurrency, CredentialObservationAndPreviewsRunBesideDriveRequests) {
  FakeQuarkDrive fake;
  std::atomic<int> apiRenewals{0};
  fake.drive.on("GET", std::string(kQuarkListPath), [&](const RecordedRequest& request) {
    int first = (requestedPage(request) - 1) * 100;
    return quarkJson(quarkPage(first, std::min(250 - first, 100), 250))
        .header("Set-Cookie", "api=" + std::to_string(++apiRenewals) + "; Path=/");
  });
  fake.drive.on("POST", std::string(kQuarkDownloadPath), [](const RecordedRequest&) {
    return quarkJson(quarkOk(R"([{"download_url":"https://dl.quark.localhost/media",)"
                             R"("thumbnail":"https://img.quark.localhost/preview"}])"));
  });
  Quark quark("a=1; api=0; proxy=0", fake.settings, fake.http);
  auto ctx = Context::background();
  std::atomic<bool> listed{false};

  std::vector<test_support::JoiningThread> threads;
  threads.emplace_back([&] {
    for (int round = 0; round < 8; ++round) {
      auto issuedBefore = apiRenewals.load();
      auto entries = quark.List(ctx, "", "");
      if (!entries) {
        ADD_FAILURE() << SafeError(entries.error())->Code;
        break;
      }
      EXPECT_EQ(entries->size(), 250u);
      // Its last pages went out together with one cookie, so the renewal
      // observed first stands; but never one an earlier listing brought.
      auto held = apiValue(quark.Credential());
      EXPECT_GT(held, issuedBefore);
      EXPECT_LE(held, apiRenewals.load());
    }
    listed = true;  // also after a failure, so the other threads end
  });
  threads.emplace_back([&] {
    for (int i = 0; !listed; ++i) {
      auto preview = quark.Thumbnail(ctx, "never listed " + std::to_string(i % 4), "");
      ASSERT_TRUE(preview.has_value()) << SafeError(preview.error())->Code;
      quark.Invalidate("never listed " + std::to_string(i % 4), "thumbnail");
    }
  });
  for (int watcher = 0; watcher < 3; ++watcher) {
    threads.emplace_back([&, watcher] {
      for (int i = 0; !listed; ++i) {
        auto sent = quark.Credential();
        namesOf(sent);
        quark.ObserveResponse(proxiedAnswer(sent, watcher * 1'000'000 + i));
        auto preview = quark.Thumbnail(ctx, fakeFileID(i % 250), "");
        ASSERT_TRUE(preview.has_value()) << SafeError(preview.error())->Code;
        EXPECT_TRUE(quark.RefreshLinkCredentials(*preview).Headers.contains("Cookie"));
        quark.Invalidate(fakeFileID((i + 1) % 250), i % 2 ? "thumbnail" : "file");
      }
    });
  }
  threads.clear();

  EXPECT_EQ(namesOf(quark.Credential()), (std::set<std::string>{"a", "api", "proxy"}));
}

std::size_t downloadsAsked(const FakeHttpServer& drive) {
  auto requests = drive.requests();
  return static_cast<std::size_t>(std::ranges::count_if(
      requests, [](const RecordedRequest& r) { return r.path() == kQuarkDownloadPath; }));
}

// A lookup that missed the preview cache takes its preview from the download
// answer it asks for, not from the cache: a listing that cached one for the
// same file while the lookup waited its turn for the drive changes nothing.
// The listing's page is held at the drive while the lookup starts, so the
// lookup misses the cache and then waits behind the listing; the download
// answer it reads after the listing names no preview.
TEST(QuarkConcurrency, APreviewFetchedThroughADownloadIsTheOneItsAnswerNamed) {
  const auto file = fakeFileID(0);
  bool missedTheCache = false;
  for (int round = 1; round <= 5 && !missedTheCache; ++round) {
    SCOPED_TRACE(round);
    FakeQuarkDrive fake;
    fake.drive.on("GET", std::string(kQuarkListPath),
                  quarkJson(quarkPage(0, 1, 1)).stallBeforeHead());
    fake.drive.on("POST", std::string(kQuarkDownloadPath),
                  quarkJson(quarkOk(R"([{"download_url":"https://dl.quark.localhost/media"}])")));
    Quark quark("a=1", fake.settings, fake.http);
    auto ctx = Context::background().withTimeout(std::chrono::seconds(10));

    std::future<Result<std::vector<Entry>>> listing;
    std::future<Result<Link>> preview;
    ReleaseOnExit release(fake.drive);
    listing = std::async(std::launch::async, [&] { return quark.List(ctx, "", ""); });
    ASSERT_TRUE(fake.drive.waitForStalled(1));
    preview = std::async(std::launch::async, [&] { return quark.Thumbnail(ctx, file, ""); });
    // The lookup's head start to miss the cache; a round in which it did not
    // is told by the download it never asked for, and runs again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    fake.drive.releaseStalls();
    auto listed = listing.get();
    ASSERT_TRUE(listed.has_value()) << SafeError(listed.error())->Code;
    ASSERT_EQ(listed->size(), 1u);
    ASSERT_FALSE(listed->front().Thumbnail.empty());  // the listing cached a preview

    auto link = preview.get();
    missedTheCache = downloadsAsked(fake.drive) == 1;
    if (missedTheCache) {
      EXPECT_THAT(link, ErrorIs(ErrThumbnailUnavailable)) << (link ? link->URL : "");
    }
  }
  EXPECT_TRUE(missedTheCache) << "the lookup never started before the listing filled the cache";
}

}  // namespace
}  // namespace nimbrel::providers

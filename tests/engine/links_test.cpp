/*
 * Tests how a file's link is found, cached and handed out, at three levels. The cache and its key
 * are tested directly; getLink() runs on an account with a scripted drive and clocks moved by
 * hand; the resolve endpoint is called over HTTP on a served engine. The drive records its calls,
 * so a cache hit shows as a call that was not made. Age follows the clocks, so a test stores a
 * link first, then advances the time, then looks it up again.
 */
#include "nimbrel/links.h"

#include <gtest/gtest.h>

#include <boost/url.hpp>

#include "nimbrel/accounts.h"
#include "tests/engine/drive_fixture.h"
#include "tests/engine/time_zone.h"
#include "tests/support/result_matchers.h"

namespace nimbrel::test_support {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using test_support::ErrorIs;

// Clocks that move only when told to.
struct FakeClocks {
  net::Clock::time_point monotonic = net::Clock::time_point{} + 1000h;
  system_clock::time_point wall = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h;

  // The functions hold a pointer to this object, so it must outlive the accounts that were given
  // them.
  LinkClocks clocks() {
    return {[this] { return monotonic; }, [this] { return wall; }};
  }
  // Moves both clocks together, since an entry can go stale by its age as well as by the expiry of
  // its link.
  void advance(std::chrono::seconds by) {
    monotonic += by;
    wall += by;
  }
};

class LinkCacheTest : public ::testing::Test {
 protected:
  // Without capabilities the client offers no thumbnails and adds no credential headers to links,
  // as the tests below show.
  std::shared_ptr<account> makeAccount(bool withCapabilities = true) {
    return std::make_shared<account>(drive_.client("c1", withCapabilities),
                                     std::make_shared<accountCredentialState>(), 1, time_.clocks());
  }
  // Holds the account's mutex for the whole of getLink(), including the call to the drive.
  providers::Result<ResolvedLink> get(account& a, std::string fileID, std::string path = "",
                                      std::string purpose = "") {
    fileRequest request{
        .fileID = std::move(fileID), .path = std::move(path), .purpose = std::move(purpose)};
    std::lock_guard<ContextMutex> lock(a.mu);
    return getLink(a, net::Context::background(), request);
  }

  FakeClocks time_;
  ScriptedDrive drive_;
};

TEST_F(LinkCacheTest, AnEntryServesWhileYoungerThan120sAndMoreThan60sFromExpiry) {
  struct Case {
    std::chrono::seconds age;
    std::optional<std::chrono::seconds> leftAtLookup;  // of the link's validity
    bool served;
  };
  // Both limits are strict. At 119 s old with 61 s left the entry serves; at 120 s it is too old
  // even with 300 s left; a fresh one with exactly 60 s left is already too close to its expiry.
  const Case cases[] = {
      {119s, 61s, true},   {119s, std::nullopt, true}, {120s, std::nullopt, false},
      {120s, 300s, false}, {0s, 60s, false},           {30s, 59s, false},
  };
  for (const auto& [age, left, served] : cases) {
    SCOPED_TRACE(std::to_string(age.count()) + "s old, " +
                 (left ? std::to_string(left->count()) + "s left" : "no expiry"));
    std::optional<system_clock::time_point> expiry;
    // Adds the age in advance, so that exactly the wanted time is left at the second lookup. For
    // {30s, 59s} the link expires 89 s from now, and 59 s remain after the clocks move by 30.
    if (left) expiry = time_.wall + age + *left;
    drive_.onResolve([&](const net::Context&, const std::string& fileID, const std::string&) {
      return providers::Link{"https://drive.example/" + fileID, {}, expiry};
    });
    // A new account for each case starts with an empty cache, while the drive and its count of
    // calls carry over; hence the difference taken below.
    auto a = makeAccount();
    auto before = drive_.count("resolve");
    ASSERT_TRUE(get(*a, "f").has_value());
    time_.advance(age);
    ASSERT_TRUE(get(*a, "f").has_value());
    EXPECT_EQ(drive_.count("resolve") - before, served ? 1u : 2u);
    // A second resolve replaces the entry under the same key instead of adding one.
    EXPECT_EQ(a->links.size(), 1u);
  }
}

TEST_F(LinkCacheTest, PurposeFileAndPathEachMakeTheirOwnEntry) {
  auto a = makeAccount();
  // The rows run in order on one account, so a repeated row finds what an earlier one stored. The
  // purpose is compared exactly: "Thumbnail" with a capital is an ordinary resolve with an entry
  // of its own.
  const std::tuple<std::string, std::string, std::string, std::string, bool> lookups[] = {
      // file, path, purpose, the provider call it makes (or "" when cached), thumbnail flag
      {"f", "/p", "play", "resolve f /p", false},
      {"f", "/p", "play", "", false},
      {"f", "/p", "", "resolve f /p", false},
      {"f", "/q", "play", "resolve f /q", false},
      {"g", "/p", "play", "resolve g /p", false},
      {"f", "/p", "Thumbnail", "resolve f /p", false},
      {"f", "/p", "thumbnail", "thumbnail f /p", true},
      {"f", "/p", "thumbnail", "", true},
  };
  for (const auto& [file, path, purpose, call, thumbnail] : lookups) {
    SCOPED_TRACE(file + " " + path + " " + purpose);
    auto calls = drive_.calls().size();
    auto link = get(*a, file, path, purpose);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->thumbnail, thumbnail);
    if (call.empty()) {
      EXPECT_EQ(drive_.calls().size(), calls);
    } else {
      EXPECT_EQ(drive_.calls().back(), call);
    }
  }
  // Eight lookups, two of them served from the cache, leave six entries.
  EXPECT_EQ(a->links.size(), 6u);
}

TEST_F(LinkCacheTest, FailuresAndMissingThumbnailsStoreNothing) {
  auto bare = makeAccount(false);
  auto missing = get(*bare, "f", "", "thumbnail");
  EXPECT_THAT(missing, ErrorIs(providers::ErrThumbnailUnavailable));
  EXPECT_EQ(bare->links.size(), 0u);

  auto a = makeAccount();
  drive_.onThumbnail([](const net::Context&, const std::string&,
                        const std::string&) -> providers::Result<providers::Link> {
    return std::unexpected(providers::ErrThumbnailUnavailable);
  });
  EXPECT_FALSE(get(*a, "f", "", "thumbnail").has_value());
  EXPECT_EQ(a->links.size(), 0u);

  ASSERT_TRUE(get(*a, "f").has_value());
  // Ages the stored entry out, so the next lookup has to ask the drive and meets its failure.
  time_.advance(kLinkLifetime);
  drive_.onResolve([](const net::Context&, const std::string&,
                      const std::string&) -> providers::Result<providers::Link> {
    return std::unexpected(providers::ErrNotFound);
  });
  auto failed = get(*a, "f");
  EXPECT_THAT(failed, ErrorIs(providers::ErrNotFound));
  ASSERT_EQ(a->links.size(), 1u);  // the stale entry stays until a store replaces it
}

TEST_F(LinkCacheTest, LinksGoOutWithTheCurrentCredentialWhileTheCacheKeepsThemBare) {
  auto a = makeAccount();
  // The cookie is added as the link goes out. After the renewal the same cached link carries "c2"
  // without a second resolve; were the header stored with it, "c1" would come back.
  EXPECT_EQ(get(*a, "f")->link.Headers, (std::map<std::string, std::string>{{"Cookie", "c1"}}));
  drive_.renewCredential("c2");
  EXPECT_EQ(get(*a, "f")->link.Headers, (std::map<std::string, std::string>{{"Cookie", "c2"}}));
  EXPECT_EQ(drive_.count("resolve"), 1u);
  // Looks into the cache itself. The key takes the purpose first, then the file, then the path.
  EXPECT_TRUE(a->links.usable(linkKey("", "f", ""))->link.Headers.empty());

  auto bare = makeAccount(false);
  EXPECT_TRUE(get(*bare, "f")->link.Headers.empty());
}

TEST(LinkCache, AStoreIntoMoreThan2048EntriesDropsThemAll) {
  LinkCache cache;
  // Runs one time more than the limit. The size is checked before the new entry goes in, so the
  // last store finds exactly the limit, which is not yet more than it.
  for (std::size_t i = 0; i <= kMaxCachedLinks; ++i) {
    cache.store(linkKey("", std::to_string(i), ""), {}, false);
  }
  EXPECT_EQ(cache.size(), kMaxCachedLinks + 1);  // the 2049th store found 2048
  // This store finds one entry over the limit and drops them all before adding its own, even
  // though its key was already there.
  cache.store(linkKey("", "0", ""), {}, false);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.usable(linkKey("", "0", "")).has_value());
}

TEST(LinkKey, ZeroBytesKeepTheThreePartsApart) {
  // The length is given because the literal holds zero bytes, at which a plain conversion would
  // stop after "p". Without the separators both keys of the second check would read "ab".
  EXPECT_EQ(linkKey("p", "f", "/x"), std::string("p\0f\0/x", 6));
  EXPECT_NE(linkKey("a", "b", ""), linkKey("", "a", "b"));
}

class Resolve : public DriveEngineTest {
 protected:
  // Each test starts with account "a" connected, and resolve() adds that account to the body it is
  // given.
  void SetUp() override { ASSERT_EQ(connect("a").status, 200); }
  Answer resolve(boost::json::object body) {
    body.emplace("account_id", "a");
    return post("/v1/files/resolve", body);
  }
};

TEST_F(Resolve, TheProxyURLCarriesTheFourMembersThroughFormEncoding) {
  // The path holds characters with a meaning of their own in a form-encoded query: "&", "=", "+",
  // "%" and the space.
  const std::string path = "/Show & Tell/a=b c+d%.mkv";
  auto answer =
      resolve({{"file_id", "f 1"}, {"path", path}, {"purpose", "play"}, {"folder_id", "ignored"}});
  EXPECT_EQ(answer.status, 200);
  const auto proxy = engine_.baseURL() +
                     "/v1/asset?account_id=a&file_id=f+1&path=%2FShow+%26+Tell%2Fa%3Db+c%2Bd%25.mkv"
                     "&purpose=play";
  auto escaped = proxy;  // JSON text carries "&" as \u0026
  // The replacement contains no "&", so searching again from the same place moves on and the loop
  // ends.
  for (auto at = escaped.find('&'); at != std::string::npos; at = escaped.find('&', at)) {
    escaped.replace(at, 1, "\\u0026");
  }
  EXPECT_EQ(answer.body, R"({"credential":"c1","credential_revision":1,"headers":)"
                         R"({"Authorization":"Bearer )" +
                             std::string(kTestSecret) +
                             R"("},"thumbnail_available":false,"url":")" + escaped + "\"}\n");

  // Reads the query back with a separate parser, which must give the four original values.
  auto url = boost::urls::parse_uri(proxy);
  ASSERT_TRUE(url.has_value());
  std::map<std::string, std::string> read;
  for (auto param : url->params()) read[param.key] = param.value;
  EXPECT_EQ(read,
            (std::map<std::string, std::string>{
                {"account_id", "a"}, {"file_id", "f 1"}, {"path", path}, {"purpose", "play"}}));

  // Members left out of the request still appear in the URL, with empty values.
  EXPECT_TRUE(resolve({{"file_id", "f"}})
                  .json()
                  .at("url")
                  .as_string()
                  .ends_with("/v1/asset?account_id=a&file_id=f&path=&purpose="));
}

TEST_F(Resolve, DirectAnswersTheProviderLinkWithItsExpiryInWholeUtcSeconds) {
  using namespace std::chrono;
  // The 900 ms are cut off, not rounded up: the answers below say 12:00:00Z.
  auto expiry = sys_days{year{2030} / 1 / 2} + 12h + 900ms;
  auto expiring = [&](const net::Context&, const std::string& fileID, const std::string&) {
    return providers::Link{"https://drive.example/" + fileID, {{"Referer", "https://x/"}}, expiry};
  };
  drive_.onResolve(expiring);
  drive_.onThumbnail(expiring);
  // Repeats the check under different local time zones, where a time written in local terms would
  // give another text.
  for (const char* zone : kZonesToTry) {
    SCOPED_TRACE(zone);
    ScopedTimeZone local(zone);
    // The direct answer carries the provider's own Referer together with the account's Cookie.
    auto answer = resolve({{"file_id", "f"}, {"purpose", "thumbnail"}, {"direct", true}});
    EXPECT_EQ(answer.body,
              R"({"credential":"c1","credential_revision":1,"expires_at":"2030-01-02T12:00:00Z",)"
              R"("headers":{"Cookie":"c1","Referer":"https://x/"},"thumbnail_available":true,)"
              R"("url":"https://drive.example/f"})"
              "\n");
    // A proxied answer tells the expiry of the provider's link too, although its URL is the
    // engine's.
    auto proxied = resolve({{"file_id", "f"}});
    EXPECT_EQ(proxied.json().at("expires_at"), "2030-01-02T12:00:00Z");
  }
}

TEST_F(Resolve, FailuresAnswerWithTheEnvelopeTheyBelongTo) {
  drive_.onResolve([&](const net::Context&, const std::string&,
                       const std::string&) -> providers::Result<providers::Link> {
    // The credential changes before the call fails, so the error has to carry the new one and
    // revision 2, or the host would keep the old.
    drive_.renewCredential("c2");
    return std::unexpected(net::ContextError::deadlineExceeded);
  });
  auto timedOut = resolve({{"file_id", "f"}});
  EXPECT_EQ(timedOut.status, 422);
  EXPECT_EQ(timedOut.body, R"({"code":"network_timeout","credential":"c2","credential_revision":2,)"
                           R"("error":"连接超时，请检查网络或稍后再试。"})"
                           "\n");

  // The account does not exist either; the 400 shows that the empty file_id is refused before that
  // matters.
  auto noFile = post("/v1/files/resolve", {{"account_id", "nobody"}, {"file_id", ""}});
  EXPECT_EQ(noFile.status, 400);
  EXPECT_EQ(noFile.code(), "invalid_request");

  auto get = engine_.call("GET", "/v1/files/resolve", {bearer()});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.get("Allow"), "POST");
}

}  // namespace
}  // namespace nimbrel::test_support

// The asset proxy over a scripted drive whose links point at a scripted
// download host: what reaches the drive, what reaches the player, the retry
// with a fresh link, the statuses, and the faults of either side.
#include "nimbrel/asset.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef __APPLE__
#include <libproc.h>
#endif

#include <algorithm>
#include <array>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "nimbrel/net/stream_pool.h"
#include "tests/engine/asset_fixture.h"
#include "tests/support/refusing_port.h"
#include "tests/support/release_on_exit.h"

namespace nimbrel::test_support {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::generatedBytes;
using test_support::Reply;

// The inherited constructors let the fixtures below hand their own EngineOptions to the engine,
// while tests that sit directly on this one run with the defaults.
class AssetProxy : public AssetEngineTest {
 protected:
  using AssetEngineTest::AssetEngineTest;
};

TEST_F(AssetProxy, ARangeIsRelayedWithItsSixHeadersAndCountedExactly) {
  // Three of these headers must not come through as the drive sent them: Set-Cookie and
  // Content-Encoding are dropped, and Cache-Control is replaced. The rest are relayed with their
  // values unchanged.
  download_.on("GET", "/files/film",
               Reply(206)
                   .header("Content-Type", "video/mp4")
                   .header("Content-Range", "bytes 100-199/5000")
                   .header("Accept-Ranges", "bytes")
                   .header("Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT")
                   .header("ETag", "\"v1\"")
                   .header("Set-Cookie", "drive=secret")
                   .header("Cache-Control", "private, max-age=60")
                   .header("Content-Encoding", "identity")
                   .body(generatedBytes(100, 100)));
  // Range and If-Range must reach the drive as they are. Cookie, User-Agent and X-Player belong to
  // the player's talk with the engine and must stay there.
  auto answer = play("film", {{"Range", "bytes=100-199"},
                              {"If-Range", "\"v1\""},
                              {"Cookie", "player=1"},
                              {"User-Agent", "player/1.0"},
                              {"X-Player", "1"}});
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.body, generatedBytes(100, 100));
  // Content-Length is not scripted above; 100 is the length of the scripted body, bytes 100 to 199
  // inclusive.
  const std::pair<const char*, const char*> relayed[] = {
      {"Content-Type", "video/mp4"},
      {"Content-Length", "100"},
      {"Content-Range", "bytes 100-199/5000"},
      {"Accept-Ranges", "bytes"},
      {"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"},
      {"ETag", "\"v1\""},
      {"Cache-Control", "no-store"},  // the front door's, not the drive's
  };
  for (const auto& [name, value] : relayed) EXPECT_EQ(answer.headers.get(name), value) << name;
  EXPECT_FALSE(answer.headers.contains("Set-Cookie"));
  EXPECT_FALSE(answer.headers.contains("Content-Encoding"));

  // Only body bytes count: the 100 of the range, without the heads. The stream has to be off the
  // active count by the time the player has its whole answer.
  auto counters = traffic();
  EXPECT_EQ(counters.at("received_bytes").as_int64(), 100);
  EXPECT_EQ(counters.at("active_streams").as_int64(), 0);

  auto seen = playerRequests().at(0);
  EXPECT_EQ(seen.header("Range"), "bytes=100-199");
  EXPECT_EQ(seen.header("If-Range"), "\"v1\"");
  EXPECT_EQ(seen.header("Authorization"), "Basic ZHJpdmU=");               // the link's
  // The full list of Cookie values is compared, so a player's cookie sent along in a second header
  // would fail here too.
  EXPECT_EQ(seen.headerValues("Cookie"), std::vector<std::string>{"c1"});  // freshLink's
  EXPECT_EQ(seen.header("Accept-Encoding"), "identity");
  EXPECT_NE(seen.header("User-Agent"), "player/1.0");
  EXPECT_FALSE(seen.header("X-Player").has_value());
}

TEST_F(AssetProxy, HeadRelaysTheHeadAndCountsNothing) {
  // The 5000-byte body gives the answer its Content-Length. A HEAD answer carries no body, so the
  // length must arrive while received_bytes stays 0.
  download_.on("HEAD", "/files/film",
               Reply(200).header("Content-Type", "video/mp4").body(std::string(5000, 'x')));
  auto answer = play("film", {}, "HEAD");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("Content-Length"), "5000");
  EXPECT_EQ(answer.headers.get("Content-Type"), "video/mp4");
  EXPECT_EQ(download_.requests().at(0).method, "HEAD");
  auto counters = traffic();
  EXPECT_EQ(counters.at("received_bytes").as_int64(), 0);
  EXPECT_EQ(counters.at("active_streams").as_int64(), 0);
}

// Players judge a stream by its type; the proxy URL has no extension to go by.
TEST_F(AssetProxy, AGenericTypeGivesWayToTheOneTheFileNameImplies) {
  struct Case {
    std::string fileID;
    std::optional<std::string> path;  // nothing: the one proxyTarget gives
    unsigned status;
    std::optional<std::string> driveType;
    // Nothing here means that the player's answer must have no Content-Type at all, which is not
    // the same as an empty one.
    std::optional<std::string> sent;
  };
  // A type is replaced when it is absent, empty or a generic binary one, whatever its letter case
  // or parameters, as c.mov shows. The extension is matched without regard to case, as b.MP4
  // shows. A name that implies no type leaves the drive's answer as it was: f.bin keeps its
  // generic type and g goes out with none.
  const Case cases[] = {
      {"a.mkv", {}, 200, {}, "video/x-matroska"},
      {"b.MP4", {}, 206, "application/octet-stream", "video/mp4"},
      {"c.mov", {}, 200, "Binary/Octet-Stream; charset=binary", "video/quicktime"},
      {"d.srt", {}, 200, "", "application/x-subrip"},
      {"e.mkv", {}, 200, "video/webm", "video/webm"},  // the drive's own word stands
      {"f.bin", {}, 200, "application/octet-stream", "application/octet-stream"},
      {"g", {}, 200, {}, {}},
      // The path names the file; the id only when the path is empty.
      {"h.bin", "/films/h.m4a", 200, {}, "audio/mp4"},
      {"i.flac", "", 200, {}, "audio/flac"},
      {"j.mp3", {}, 304, {}, {}},  // no body, no type of its own
      {"k.mp3", {}, 416, {}, {}},  // the drive's text about the range, not the file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileID);
    // A 304 has no body by definition, so it is scripted with an empty one; the others carry a
    // single byte.
    auto reply = Reply(c.status).body(c.status == 304 ? "" : "x");
    if (c.driveType) reply.header("Content-Type", *c.driveType);
    download_.on("GET", "/files/" + c.fileID, reply);
    auto target = proxyTarget(c.fileID);
    // This tests whether a path is given, not whether it has text: i.flac sends an empty path on
    // purpose, so that the file id has to supply the extension.
    if (c.path) {
      const std::array<std::pair<std::string_view, std::string_view>, 4> query = {
          {{"account_id", "acc"}, {"file_id", c.fileID}, {"path", *c.path}, {"purpose", "p"}}};
      target = "/v1/asset?" + net::formQuery(query);
    }
    auto answer = engine_.call("GET", target, {bearer()});
    EXPECT_EQ(answer.status, static_cast<int>(c.status));
    // The header is turned into an optional string so that a missing one compares equal to the
    // table's empty optional and unequal to an empty value.
    auto sent = answer.headers.get("Content-Type");
    EXPECT_EQ(sent ? std::optional<std::string>(*sent) : std::nullopt, c.sent);
  }
}

TEST_F(AssetProxy, DriveStatusesReachThePlayer) {
  struct Case {
    unsigned status;
    std::string body;  // relayed for 304 and 416, else not
    std::string code;  // the envelope's, for errors
  };
  // An empty code marks the two statuses that are relayed as they are, body and ETag included. The
  // others keep their status, but their body becomes the engine's error envelope, and several
  // statuses share one code: 404 and 410 are both not_found.
  const Case cases[] = {
      {304, "", ""},
      {416, "no such range", ""},
      {404, "", "not_found"},
      {410, "", "not_found"},
      {408, "", "network_timeout"},
      {504, "", "network_timeout"},
      {429, "", "rate_limited"},
      {500, "", "provider_unavailable"},
      {400, "", "provider_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto file = "s" + std::to_string(c.status);
    auto reply = Reply(c.status).header("ETag", "\"e\"");
    // Error replies carry a text of the drive's own, so the envelope the player reads cannot have
    // come from the drive.
    if (c.status != 304) reply.body(c.code.empty() ? c.body : "drive text");
    download_.on("GET", "/files/" + file, reply);
    auto answer = play(file, {{"If-None-Match", "\"e\""}});
    EXPECT_EQ(answer.status, static_cast<int>(c.status));
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(answer.headers.get("X-Tessary-Error").value_or(""), c.code);
    if (c.code.empty()) {
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.headers.get("ETag"), "\"e\"");
    }
  }
  // The counter runs over the whole loop: "no such range" is 13 bytes, the 304 adds none, and the
  // "drive text" behind each of the seven errors is not counted.
  EXPECT_EQ(traffic().at("received_bytes").as_int64(), 13);  // the 416's body alone
}

TEST_F(AssetProxy, ARefusedLinkIsForgottenAndResolvedAfreshOnce) {
  int resolutions = 0;
  // The first resolution gives the link that is refused and any later one the link that works, so
  // the proxy succeeds only if it really asks the drive again.
  linkTo([&](const std::string&) {
    return download_.url(++resolutions == 1 ? "/files/stale" : "/files/fresh");
  });
  download_.on("GET", "/files/stale", Reply(401));
  download_.on("GET", "/files/fresh", Reply(200).body("fresh bytes"));
  auto answer = play("film");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "fresh bytes");
  // The exact order matters: the drive sees the 401 before its link is invalidated, and the link
  // is invalidated before the second resolve, which could otherwise be answered with the refused
  // link again.
  EXPECT_EQ(drive_.calls(),
            (std::vector<std::string>{"connect c1", "resolve film /films/film",
                                      "observe 401 " + download_.url("/files/stale"),
                                      "invalidate film play", "resolve film /films/film",
                                      "observe 200 " + download_.url("/files/fresh")}));

  // The cache holds the fresh link: no drive call, straight to it.
  EXPECT_EQ(play("film").body, "fresh bytes");
  // The count covers both plays. The first made two resolutions, so a total still at 2 means the
  // second play made none.
  EXPECT_EQ(drive_.count("resolve"), 2u);
  EXPECT_EQ(download_.requests().back().target, "/files/fresh");
}

TEST_F(AssetProxy, RefusedTwiceAsksWhetherTheAccountStillWorks) {
  // The link is refused however often it is resolved, so the retry cannot help. The proxy then
  // lists the root folder to tell a file that is off limits from an account that no longer works;
  // here the listing succeeds and the code is access_denied.
  download_.on("GET", "/files/film", Reply(403).body("go away"));
  download_.on("HEAD", "/files/film", Reply(403));
  auto answer = play("film");
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.code(), "access_denied");
  EXPECT_EQ(drive_.count("list"), 1u);
  EXPECT_EQ(drive_.calls().back(), "list root /");

  // Now the listing itself fails, and its error takes the place of access_denied. The status stays
  // 403, so only the code tells the player's side that the account has to be connected again.
  drive_.onList([](const net::Context&, const std::string&, const std::string&) {
    return providers::Result<std::vector<providers::Entry>>(
        std::unexpected(providers::ErrAuthenticationExpired));
  });
  answer = play("film", {}, "HEAD");
  EXPECT_EQ(answer.status, 403);
  // An answer to HEAD has no envelope to read the code from, so the header is the place to look.
  EXPECT_EQ(answer.headers.get("X-Tessary-Error"), "authentication_expired");
  EXPECT_EQ(playerRequests().size(), 4u);  // two attempts each
}

// A player seeking through a cached link, and answers that call no drive,
// never wait for the account's drive work; a link still to be resolved does,
// and two such requests make one drive call.
TEST_F(AssetProxy, CachedPlaybackGoesOnWhileAListingHoldsTheAccount) {
  download_.on("GET", "/files/film",
               Reply(206).header("Content-Range", "bytes 0-4/10").body("01234"));
  download_.on("HEAD", "/files/film", Reply(200).body("0123456789"));
  download_.on("GET", "/files/other", Reply(200).body("other"));
  // This play puts film's link in the cache and must come before the listing blocks the account;
  // without it the plays below would be misses and wait as well.
  ASSERT_EQ(play("film", {{"Range", "bytes=0-4"}}).status, 206);
  Gate listing;
  // The drive's listing stops at the gate and so keeps the account's drive work occupied until
  // listing.open() is called.
  drive_.onList([&](const net::Context& ctx, const std::string&, const std::string&) {
    (void)listing.pass(ctx);
    return std::vector<providers::Entry>{};
  });
  auto listed = std::async(std::launch::async, [&] { return onAccount("/v1/files/list", "acc"); });
  // Declared after listed, so it is destroyed first when an ASSERT returns early. The future of
  // std::async waits for its task when destroyed, and that task is held at the gate.
  ReleaseOnExit release(listing);
  // Until the listing has arrived at the gate the account is free, and the requests below would
  // prove nothing by being answered.
  ASSERT_TRUE(listing.waitForArrivals(1));

  EXPECT_EQ(play("film", {{"Range", "bytes=0-4"}}).body, "01234");
  EXPECT_EQ(play("film", {}, "HEAD").headers.get("Content-Length"), "10");
  auto resolved = post("/v1/files/resolve", {{"account_id", "acc"},
                                             {"file_id", "film"},
                                             {"path", "/films/film"},
                                             {"purpose", "play"},
                                             {"direct", true}});
  EXPECT_EQ(resolved.status, 200);
  // Revision 1 is the credential as connected; no renewal has taken place.
  EXPECT_EQ(resolved.json().at("credential_revision"), 1);
  EXPECT_EQ(onAccount("/v1/accounts/credential", "acc").status, 200);

  // These futures are declared after release, so an early return would destroy them first and wait
  // for plays still stuck behind the gate. Keep checks that return, such as ASSERT, out of the
  // lines between here and listing.open().
  auto first = std::async(std::launch::async, [&] { return play("other"); });
  auto second = std::async(std::launch::async, [&] { return play("other"); });
  // Both misses wait behind the listing.
  EXPECT_TRUE(waitUntilQueued(*engine_.state().registry.find("acc"), 2));
  listing.open();
  EXPECT_EQ(listed.get().status, 200);
  EXPECT_EQ(first.get().body, "other");
  EXPECT_EQ(second.get().body, "other");
  // One call for film, from the play that filled the cache, covers that play, the ranged GET, the
  // HEAD and the direct resolve. The two plays of other were both misses and still share a single
  // call.
  EXPECT_EQ(drive_.count("resolve film"), 1u);
  EXPECT_EQ(drive_.count("resolve other"), 1u);
}

TEST_F(AssetProxy, RequestsAreCheckedInOrder) {
  // The file id is handed back as the link's URL, so each case below can put the link it wants
  // tested straight into its target.
  drive_.onResolve([](const net::Context&, const std::string& fileID, const std::string&) {
    if (fileID == "gone")
      return providers::Result<providers::Link>(std::unexpected(providers::ErrNotFound));
    return providers::Result<providers::Link>(providers::Link{fileID, {}, std::nullopt});
  });
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    int status;
    std::string code;
  };
  // The second case has two faults at once, an unknown account and an empty file id; its 404
  // proves that the account is looked up first. A resolution that fails with not_found is a 422,
  // unlike the 404 passed on when the download host itself does not have the file. The last three
  // links do resolve but are refused for their form.
  const Case cases[] = {
      {"POST", "POST", proxyTarget("film"), 405, "invalid_request"},
      {"unknown account before empty file", "GET", proxyTarget("", "nobody"), 404,
       "account_not_connected"},
      {"empty file", "GET", proxyTarget(""), 400, "invalid_request"},
      {"resolution fails", "GET", proxyTarget("gone"), 422, "not_found"},
      {"user information", "GET", proxyTarget("http://user:pw@127.0.0.1:1/x"), 422,
       "provider_unavailable"},
      {"no host", "GET", proxyTarget("http:///x"), 422, "provider_unavailable"},
      {"not http", "GET", proxyTarget("ftp://127.0.0.1/x"), 422, "provider_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = engine_.call(c.method, c.target, {bearer()});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_FALSE(answer.json().as_object().contains("credential"));
  }
  EXPECT_EQ(download_.requestCount(), 0u);
}

TEST_F(AssetProxy, EveryHopIsObservedAndCredentialsStayWithTheirHost) {
  FakeHttpServer cdn;
  cdn.on("GET", "/cdn/film", Reply(206).header("Set-Cookie", "renewed=1").body("bytes"));
  // The redirect leads to a second server, addressed as localhost. The player's Range has to go
  // along, since the cdn is what sends the bytes, while the link's Authorization and Cookie must
  // not.
  download_.on("GET", "/files/film", Reply::redirect(302, cdn.url("/cdn/film", "localhost")));
  // Set-Cookie is scripted on the cdn's answer alone, so the credential is renewed only if the
  // drive is shown the last hop and not just the redirect.
  drive_.onObserve([this](const net::Response& response) {
    if (response.headers.contains("Set-Cookie")) drive_.renewCredential("c2");
  });
  auto answer = play("film", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.body, "bytes");

  auto hop = cdn.requests().at(0);
  EXPECT_EQ(hop.header("Range"), "bytes=0-4");
  EXPECT_FALSE(hop.header("Authorization").has_value());
  EXPECT_FALSE(hop.header("Cookie").has_value());
  // Two observations for one play: the 302 of the download host, then the 206 of the cdn.
  EXPECT_EQ(drive_.count("observe"), 2u);
  EXPECT_EQ(drive_.calls().back(), "observe 206 " + cdn.url("/cdn/film", "localhost"));

  auto account = onAccount("/v1/accounts/credential", "acc").json().as_object();
  // The renewal during playback must reach the account: c1 from the connect becomes c2, and the
  // revision goes from 1 to 2.
  EXPECT_EQ(account.at("credential").as_string(), "c2");
  EXPECT_EQ(account.at("credential_revision").as_int64(), 2);
}

TEST_F(AssetProxy, AnUpstreamThatBreaksCutsThePlayersBody) {
  for (auto framing : {Reply::Framing::contentLength, Reply::Framing::chunked}) {
    SCOPED_TRACE(framing == Reply::Framing::chunked ? "chunked" : "with a length");
    // The connection is reset after 64 KiB of 4 MiB. The reply announces no Accept-Ranges, so the
    // proxy has no ground to ask for the rest and the break has to reach the player.
    download_.on("GET", "/files/film",
                 Reply(200).generatedBody(4 << 20).framing(framing).resetAfter(64 * 1024));
    // The answer is opened, not played to its end, because the 200 has already gone out when the
    // drive breaks. The failure can show only while the body is read.
    auto response = open("film", net::Context::background());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(net::readAll(*response->body).has_value());
    EXPECT_TRUE(noActiveStreams());
  }
}

// What the player would take wrongly: a value that ends its line early or
// starts another, one too long to write, or bytes coded in a way it did not
// ask for.
TEST_F(AssetProxy, AnAnswerThatCannotBeRelayedAsItStandsIsABadGateway) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // The first three values hold a control byte, the fourth is 70,000 bytes long, and the last two
  // are coded; "gzip, identity" still counts as coded although identity is named last.
  const Case cases[] = {
      {"carriage return", Reply(200).header("Content-Type", "text/plain\rSet-Cookie: injected=1")},
      {"delete byte", Reply(200).header("ETag", "\"a\x7f\"")},
      {"escape byte", Reply(206).header("Content-Range", "bytes 0-1/2\x1b")},
      {"value past the writer's limit",
       Reply(200).header("Content-Type", std::string(70'000, 'v'))},
      {"gzip", Reply(200).header("Content-Encoding", "gzip")},
      {"identity after gzip", Reply(200).header("Content-Encoding", "gzip, identity")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the reply is copied before a body is added to it.
    download_.on("GET", "/files/film", Reply(c.reply).body("coded or not"));
    auto answer = play("film");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.code(), "provider_unavailable");
    EXPECT_FALSE(answer.headers.contains("Set-Cookie"));
  }
  // The counterpart that must pass: identity is recognised with capitals and spaces around it, and
  // a tab is the one control byte here that a header value may hold.
  download_.on(
      "GET", "/files/film",
      Reply(200).header("Content-Encoding", " Identity ").header("ETag", "\"a\tb\"").body("ok"));
  auto answer = play("film");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("ETag"), "\"a\tb\"");
  // Only the two bytes of "ok" count; the bodies of the six refused answers do not.
  EXPECT_EQ(traffic().at("received_bytes").as_int64(), 2);
}

TEST_F(AssetProxy, AnEndpointThatThrowsStillAnswersWithTheEnvelope) {
  // The return type has to be written out, because a lambda that only throws would otherwise be
  // deduced to return void.
  drive_.onResolve([](const net::Context&, const std::string&,
                      const std::string&) -> providers::Result<providers::Link> {
    throw std::length_error("too long");
  });
  auto answer = play("film");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.code(), "provider_unavailable");
  EXPECT_EQ(answer.headers.get("X-Tessary-Error"), "provider_unavailable");
}

TEST_F(AssetProxy, AnUnreachableDriveIsABadGateway) {
  test_support::RefusingPort refusing;
  linkTo([&](const std::string&) { return refusing.url("/refused"); });
  auto answer = play("film");
  // A refused connection and a silent drive both give a 502; the code tells them apart,
  // network_unavailable here and network_timeout in the tests with short limits.
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.code(), "network_unavailable");
}

// The asset client's time limits, shortened for the tests.
class AssetProxyTimeout : public AssetProxy {
 protected:
  AssetProxyTimeout() : AssetProxy(shortLimits()) {}

  // Static, because it is called to build the base class's argument, before the fixture itself
  // exists.
  static EngineOptions shortLimits() {
    EngineOptions options;
    // The two limits cover different silences: this one the wait for the response head, the next
    // one a pause within a body that has begun.
    options.assets.connection.responseHeaderTimeout = 200ms;
    options.assets.bodyStallTimeout = 300ms;
    return options;
  }
};

TEST_F(AssetProxyTimeout, ADriveSilentBeforeItsHeadIsANetworkTimeout) {
  // The 502 is the proxy's own. A drive that answers 408 or 504 itself keeps its status, though
  // the code is network_timeout there too.
  download_.on("GET", "/files/film", Reply(200).stallBeforeHead());
  auto answer = play("film");
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.code(), "network_timeout");
}

TEST_F(AssetProxyTimeout, AStreamWhoseDriveStopsSendingEnds) {
  // The drive sends 1000 bytes of 1 MiB and then nothing, so after the 300 ms limit reading must
  // fail; with no limit the player would hang here.
  download_.on("GET", "/files/film", Reply(200).generatedBody(1 << 20).stallAfter(1000));
  auto response = open("film", net::Context::background());
  ASSERT_TRUE(response.has_value());
  EXPECT_FALSE(net::readAll(*response->body).has_value());
  EXPECT_TRUE(noActiveStreams());
}

class AssetProxyAtItsCap : public AssetProxy {
 protected:
  AssetProxyAtItsCap() : AssetProxy({.maxStreams = 2}) {}
};

TEST_F(AssetProxyAtItsCap, PlayersPastTheStreamCapAreRefusedAtOnceWhileControlGoesOn) {
  // A stalled body keeps its stream open without ending, so both places under the cap stay taken
  // while the third player asks.
  download_.on("GET", "/files/film", Reply(200).generatedBody(1 << 20).stallAfter(1000));
  auto first = open("film", net::Context::background());
  auto second = open("film", net::Context::background());
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_EQ(first->status, 200);
  ASSERT_EQ(second->status, 200);

  auto refused = play("film");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.code(), "provider_unavailable");
  // Still the first two requests: the refused player was turned away before anything was asked of
  // the drive.
  EXPECT_EQ(playerRequests().size(), 2u);
  // The cap is for streams only, so control requests must be answered while it is reached.
  EXPECT_EQ(engine_.call("GET", "/health", {bearer()}).status, 200);
  EXPECT_EQ(post("/v1/files/list", {{"account_id", "acc"}}).status, 200);

  first->body->close();
  ASSERT_TRUE(download_.waitForClosedConnections(1));
  // The reply has to change before the next play, which reads to the end and would otherwise run
  // into the stalling body again.
  download_.on("GET", "/files/film", Reply(200).body("room again"));
  // The first stream's handler may still be ending.
  auto again = play("film");
  // Only a 503 is tried again, for up to 10 seconds; any other status leaves the loop at once and
  // is judged below.
  for (auto end = net::Clock::now() + 10s; again.status == 503 && net::Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    again = play("film");
  }
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "room again");
}

TEST_F(AssetProxy, APlayerThatLeavesEndsTheUpstreamExchangeAtOnce) {
  // 1 GiB is far more than the buffers on the way can hold, so the drive is still sending when the
  // player leaves.
  download_.on("GET", "/files/film", Reply(200).generatedBody(1ull << 30));
  auto response = open("film", net::Context::background());
  ASSERT_TRUE(response.has_value());
  char piece[64 * 1024];
  // Reading one piece first makes sure that bytes are flowing before the player closes.
  ASSERT_TRUE(response->body->read(piece, sizeof piece).has_value());
  EXPECT_EQ(traffic().at("active_streams").as_int64(), 1);
  response->body->close();
  EXPECT_TRUE(download_.waitForClosedConnections(1));
  // Ended, not drained: only buffers' worth of the 1 GiB left the drive.
  EXPECT_LT(download_.bodyBytesSent(), 64u << 20);
  EXPECT_TRUE(noActiveStreams());
}

using Resources = std::pair<std::size_t, std::size_t>;

#ifdef __linux__
// The count includes the entries "." and "..", and for /proc/self/fd also the descriptor opened
// for the listing itself. The surplus is the same at each call, so counts can be compared with one
// another but are not exact totals.
std::optional<std::size_t> entriesIn(const char* directory) {
  DIR* listing = ::opendir(directory);
  if (!listing) return std::nullopt;
  std::size_t count = 0;
  while (::readdir(listing)) ++count;
  ::closedir(listing);
  return count;
}
#endif

// Descriptors and threads of this process, the engine's among them; nothing
// where the system will not count them.
std::optional<Resources> resources() {
#if defined(__linux__)
  // The first of the pair is descriptors and the second threads, on each system; the comparison in
  // DepartedPlayersLeaveNothingBehind relies on that order.
  auto descriptors = entriesIn("/proc/self/fd");
  auto threads = entriesIn("/proc/self/task");
  if (!descriptors || !threads) return std::nullopt;
  return Resources{*descriptors, *threads};
#elif defined(__APPLE__)
  proc_taskinfo task{};
  // The call returns the number of bytes it filled in, so anything but the full size of the
  // structure means there is no usable thread count.
  if (::proc_pidinfo(::getpid(), PROC_PIDTASKINFO, 0, &task, sizeof task) != sizeof task) {
    return std::nullopt;
  }
  // Asked without a buffer, it answers with room to spare for descriptors
  // opened meanwhile; asked with one, with what it filled.
  int room = ::proc_pidinfo(::getpid(), PROC_PIDLISTFDS, 0, nullptr, 0);
  if (room <= 0) return std::nullopt;
  // The system answers in bytes, while the vector is sized in records, hence the division here and
  // again for the result.
  std::vector<proc_fdinfo> descriptors(static_cast<std::size_t>(room) / sizeof(proc_fdinfo));
  int filled = ::proc_pidinfo(::getpid(), PROC_PIDLISTFDS, 0, descriptors.data(), room);
  if (filled <= 0) return std::nullopt;
  return Resources{static_cast<std::size_t>(filled) / sizeof(proc_fdinfo),
                   static_cast<std::size_t>(task.pti_threadnum)};
#else
  return std::nullopt;
#endif
}

// A leak of one descriptor or thread per player shows after any number of
// them; the sanitizers make each one fifteen to fifty times slower, so they
// see fewer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kDepartedPlayers = 100;
#else
constexpr int kDepartedPlayers = 1000;
#endif

TEST_F(AssetProxy, DepartedPlayersLeaveNothingBehind) {
  download_.on("GET", "/files/film", Reply(200).generatedBody(64 << 20));
  // An ASSERT inside the lambda returns from the lambda only: the failure is recorded, but the
  // test goes on with its next line.
  auto leave = [&] {
    auto response = open("film", net::Context::background());
    ASSERT_TRUE(response.has_value());
    char piece[16 * 1024];
    ASSERT_TRUE(response->body->read(piece, sizeof piece).has_value());
    response->body->close();
  };
  leave();  // the pools of both sides settle
  ASSERT_TRUE(noActiveStreams());
  // The first player's own connection threads may still be ending here, so
  // the count afterwards may be lower; a leak makes it higher.
  auto before = resources();
  if (!before) GTEST_SKIP() << "this system does not count a process's descriptors and threads";
  // The stream pool may hold a few more at rest than after one player:
  // handles kept for their trust store (a wake-up pair each), spares and
  // connections being opened ahead (a socket and a wake-up pair each).
  constexpr net::StreamPoolLimits kPool;
  // Two descriptors for each kept handle and three for each warm-up or spare. The slack does not
  // grow with the number of players, whereas a leak of one per player does, so it has to stay
  // below kDepartedPlayers for such a leak to show.
  constexpr std::size_t kPoolSlack = kPool.keptHandles * 2 + (kPool.maxWarmUps + kPool.spares) * 3;
  // Threads get no slack, only descriptors do. A count that fails is treated as not settled, so it
  // is tried again.
  auto noMoreThanBefore = [&] {
    auto now = resources();
    return now && now->first <= before->first + kPoolSlack && now->second <= before->second;
  };
  for (int player = 0; player < kDepartedPlayers; ++player) leave();
  ASSERT_TRUE(noActiveStreams());
  bool settled = false;
  // Threads and sockets may take a moment to go after the last stream has ended, so the count is
  // repeated every 10 ms for up to 10 seconds and one good result is enough.
  for (auto end = net::Clock::now() + 10s; !settled && net::Clock::now() < end;) {
    settled = noMoreThanBefore();
    if (!settled) std::this_thread::sleep_for(10ms);
  }
  // Counted once more for the message only. It may differ from the count that decided the result,
  // and it reads 0, 0 if counting fails.
  auto after = resources().value_or(Resources{});
  EXPECT_TRUE(settled) << "descriptors and threads, before: " << before->first << ", "
                       << before->second << "; after: " << after.first << ", " << after.second;
}

}  // namespace
}  // namespace nimbrel::test_support

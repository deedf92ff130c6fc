// The engine reaching each drive through its own connectors, with the drives
// faked on loopback at their real host layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <future>
#include <map>
#include <thread>

#include "nimbrel/connectors.h"
#include "tests/engine/local_server.h"
#include "tests/providers/fake_quark_drive.h"
#include "tests/support/release_on_exit.h"

namespace nimbrel::test_support {
namespace {

using test_support::FakeHttpServer;
using test_support::Reply;

// Used for Baidu's API, its token endpoint and the download links alike; the fake's certificate
// has to name it too, or TLS to any of the three would fail.
constexpr std::string_view kBaiduAPIHost = "pan.baidu.localhost";

// The order of the members is the order of construction, and each needs those above it: the fake
// gives its certificate and URLs, the transport trusts that certificate, the client sends through
// the transport, the settings point at the client, and the engine builds its connectors from the
// settings. Destruction runs the other way, so the engine goes while the client and the fake still
// exist. A test scripts replies on drive_, posts to engine_ as the host would, then checks both
// the answers and the requests the fake recorded.
class EngineDrives : public ::testing::Test {
 protected:
  // Both drives' API hosts lead to the one fake; the engine is made after.
  DriveSettings fakeDrives() {
    // Runs as the initializer of drives_, when drive_ and http_ are already built. The settings
    // keep a pointer to http_, and their downloads pointer is filled only when the engine is made.
    DriveSettings drives{.http = &http_};
    // The cookie domain is the one named in the Set-Cookie headers the tests script.
    drives.quark = {.apiBase = drive_.url("/1/clouddrive", test_support::kQuarkAPIHost),
                    .webOrigin = std::string(test_support::kQuarkWebOrigin),
                    .cookieDomain = "quark.localhost"};
    drives.baidu.api = drive_.url("/rest/2.0", kBaiduAPIHost);
    drives.baidu.oauthTokenURL = drive_.url("/oauth/2.0/token", kBaiduAPIHost);
    return drives;
  }

  // A Quark account connected with the cookie "a=1; b=1", and the proxy
  // target of its file, resolved, whose download host renews "b"; empty when
  // the connect or the resolve failed.
  std::string playableQuarkFileWhoseDownloadRenewsTheCookie() {
    // The connect reads this listing, so it must be scripted first. It sets no cookie, which
    // leaves the account at revision 1 with "b=1" until the download is played.
    drive_.on("GET", std::string(test_support::kQuarkListPath),
              test_support::quarkJson(test_support::quarkOk(R"({"list":[]})")));
    auto download = drive_.url("/film.mkv", test_support::kQuarkDownloadHost);
    drive_.on("POST", std::string(test_support::kQuarkDownloadPath),
              test_support::quarkJson(
                  test_support::quarkOk(R"([{"download_url":")" + download + R"("}])")));
    drive_.on("GET", "/film.mkv",
              Reply(200).body("film").header("Set-Cookie", "b=2; Domain=quark.localhost; Path=/"));
    // A function that returns a value cannot use ASSERT_EQ, so a failure comes back as an empty
    // string for the caller to assert on.
    if (connect("quark", "a=1; b=1").status != 200) return {};
    auto resolved =
        engine_.post("/v1/files/resolve", {{"account_id", "quark"}, {"file_id", "fid"}});
    if (resolved.status != 200) return {};
    // The resolved URL is absolute and begins with the engine's base URL; cutting that prefix
    // leaves the path and query that engine_.call() takes.
    return std::string(resolved.json().at("url").as_string().subview(engine_.baseURL().size()));
  }

  // Baidu's user info, and the file number 1 whose download link is /file/1
  // of the API host.
  void serveBaiduFileOne() {
    // The connect reads the user info; a resolve then reads the file's "dlink" from the multimedia
    // answer.
    drive_.on("GET", "/rest/2.0/xpan/nas",
              Reply(200).body(R"({"errno":0,"netdisk_name":"网盘用户","uk":7})"));
    auto file = drive_.url("/file/1", kBaiduAPIHost);
    drive_.on("GET", "/rest/2.0/xpan/multimedia",
              Reply(200).body(R"({"errno":0,"list":[{"dlink":")" + file + R"("}]})"));
  }

  // The provider's name doubles as the account id, so later posts name the account "quark" or
  // "baidu".
  Answer connect(std::string_view provider, std::string_view credential) {
    return engine_.post(
        "/v1/accounts/connect",
        {{"account_id", provider}, {"provider", provider}, {"credential", credential}});
  }

  // One server plays every host, so its certificate must carry each extra name for the client's
  // host check to pass.
  FakeHttpServer drive_{{.tls = true,
                         .extraHostNames = {std::string(test_support::kQuarkAPIHost),
                                            std::string(test_support::kQuarkDownloadHost),
                                            std::string(kBaiduAPIHost)}}};
  net::CurlTransport transport_{
      {.connection = {.extraCaCertificatesPem = drive_.certificatePem()}}};
  net::Client http_{transport_, {.overallLimit = std::chrono::seconds(30)}};
  DriveSettings drives_ = fakeDrives();
  // The downloads object belongs to the server, so its address can be taken only here, and it must
  // be in drives_ before providerConnectors() reads the settings.
  ServedEngine engine_{[this](server& s) {
                         drives_.downloads = &s.assets.downloads;
                         s.connectors = providerConnectors(drives_);
                       },
                       trustingTheFake()};

 private:
  // The engine streams files over a transport of its own, apart from transport_, so it has to be
  // given the fake's certificate as well; without it proxied downloads would fail in the TLS
  // handshake.
  net::CurlStreamTransportSettings trustingTheFake() {
    auto assets = assetTransportSettings();
    assets.connection.extraCaCertificatesPem = drive_.certificatePem();
    return assets;
  }
};

// The renewal arrives during the connect itself, so the first credential reported already holds
// "b=2" and counts as revision 1, not 2. The cookie "a", which the answer does not set, is kept.
TEST_F(EngineDrives, QuarkProbeRenewsTheCookieItReports) {
  drive_.on("GET", std::string(test_support::kQuarkListPath),
            test_support::quarkJson(test_support::quarkOk(R"({"list":[]})"))
                .header("Set-Cookie", "b=2; Domain=quark.localhost; Path=/"));
  auto connected = connect("quark", "a=1; b=1");
  EXPECT_EQ(connected.status, 200);
  EXPECT_EQ(connected.body,
            R"({"credential":"a=1; b=2","credential_revision":1,"name":"夸克网盘","root_id":"0"})"
            "\n");
}

// The proxy shows the download host's answer to the Quark client, which keeps
// the cookie it renews; the next account answer reports it.
TEST_F(EngineDrives, AQuarkDownloadThatRenewsTheCookieRaisesTheRevision) {
  auto proxied = playableQuarkFileWhoseDownloadRenewsTheCookie();
  ASSERT_FALSE(proxied.empty());
  auto played = engine_.call("GET", proxied, {bearer()});
  EXPECT_EQ(played.status, 200);
  EXPECT_EQ(played.body, "film");
  // The download still went out with the old cookie, since "b=2" only came back in its answer.
  EXPECT_EQ(drive_.requests().back().header("Cookie"), "a=1; b=1");

  auto account = engine_.post("/v1/accounts/credential", {{"account_id", "quark"}});
  EXPECT_EQ(account.body, R"({"credential":"a=1; b=2","credential_revision":2})"
                          "\n");
}

// The cookie a download renews while a listing holds the account reaches the
// host once: the revision rises by one, whichever answer reports it first.
TEST_F(EngineDrives, AQuarkDownloadDuringAListingRenewsTheCookieOnce) {
  auto proxied = playableQuarkFileWhoseDownloadRenewsTheCookie();
  ASSERT_FALSE(proxied.empty());

  // Scripted after the helper has connected, because the connect reads the same path and would
  // stall too.
  drive_.on("GET", std::string(test_support::kQuarkListPath),
            test_support::quarkJson(test_support::quarkOk(R"({"list":[]})")).stallBeforeHead());
  // The post does not return until the stall is released, so it needs its own thread.
  auto listed = std::async(std::launch::async, [&] {
    return engine_.post("/v1/files/list", {{"account_id", "quark"}});
  });
  // Declared after the future and so destroyed before it: if an assertion leaves the test early,
  // the stall is released first. Otherwise the future's destructor would wait for a listing that
  // cannot end.
  ReleaseOnExit release(drive_);
  ASSERT_TRUE(drive_.waitForStalled(1));
  EXPECT_EQ(engine_.call("GET", proxied, {bearer()}).body, "film");
  const std::string renewed = R"({"credential":"a=1; b=2","credential_revision":2})"
                              "\n";
  // Asked while the listing is still stalled, so the renewed cookie is reported without waiting
  // for it.
  EXPECT_EQ(engine_.post("/v1/accounts/credential", {{"account_id", "quark"}}).body, renewed);
  drive_.releaseStalls();
  auto listing = listed.get();
  EXPECT_EQ(listing.status, 200);
  // Still 2, not 3: the listing that was under way does not count the same renewal again.
  EXPECT_EQ(listing.json().at("credential_revision"), 2);
  EXPECT_EQ(engine_.post("/v1/accounts/credential", {{"account_id", "quark"}}).body, renewed);
}

// A renewal replaces the token pair in the middle of a listing while answers
// from the link cache read the credential beside it: each sees one pair or
// the other, whole and with the revision it came in, and the revision rises
// once.
TEST_F(EngineDrives, ABaiduRenewalDuringCachedResolvesIsSeenWhole) {
  serveBaiduFileOne();
  drive_.on("HEAD", "/file/1", Reply(200));
  // The first listing carries "access_token=AT&...", which does not contain "AT2", and gets errno
  // -6; that makes the engine renew the token. The repeat with AT2 succeeds.
  drive_.on("GET", "/rest/2.0/xpan/file", [](const test_support::RecordedRequest& request) {
    bool renewed = request.target.find("access_token=AT2") != std::string::npos;
    return Reply(200).body(renewed ? R"({"errno":0,"list":[]})" : R"({"errno":-6})");
  });
  // Holding the token answer keeps the listing in mid-renewal until the test has seen a resolve
  // complete.
  drive_.on("GET", "/oauth/2.0/token",
            Reply(200)
                .body(R"({"access_token":"AT2","refresh_token":"RT2","expires_in":2592000})")
                .stallBeforeHead());
  // The only two valid states, by revision. The token answer names no client, so "client_id" and
  // "client_secret" must be carried over from the first pair.
  const std::map<std::int64_t, std::string> pairOfRevision = {
      {1, R"({"access_token":"AT","refresh_token":"RT","client_id":"ID","client_secret":"S"})"},
      {2, R"({"access_token":"AT2","refresh_token":"RT2","client_id":"ID","client_secret":"S"})"},
  };
  ASSERT_EQ(connect("baidu", pairOfRevision.at(1)).status, 200);
  const boost::json::object film = {{"account_id", "baidu"}, {"file_id", "1"}};
  // Fills the link cache before the listing starts, so the resolves in the loop below can be
  // answered while the renewal is held.
  ASSERT_EQ(engine_.post("/v1/files/resolve", film).status, 200);

  struct Seen {
    std::int64_t revision;
    std::string credential;
  };
  std::atomic<bool> listingDone = false;
  std::atomic<int> resolves = 0;
  // Both futures are declared before the release object, so on an early exit it first ends the
  // loop and the stall, and their destructors can then finish waiting.
  std::future<Answer> listed;
  std::future<std::vector<Seen>> resolving;
  ReleaseOnExit release(drive_, [&] { listingDone = true; });
  listed = std::async(std::launch::async,
                      [&] { return engine_.post("/v1/files/list", {{"account_id", "baidu"}}); });
  ASSERT_TRUE(drive_.waitForStalled(1));
  resolving = std::async(std::launch::async, [&] {
    std::vector<Seen> seen;
    while (!listingDone.load()) {
      auto answer = engine_.post("/v1/files/resolve", film).json();
      seen.push_back({answer.at("credential_revision").as_int64(),
                      std::string(answer.at("credential").as_string())});
      ++resolves;
    }
    return seen;
  });
  // At least one resolve should finish while the renewal is held, so that the old pair is among
  // those seen. The wait gives up after ten seconds.
  for (auto end = net::Clock::now() + std::chrono::seconds(10);
       resolves.load() == 0 && net::Clock::now() < end;) {
    std::this_thread::yield();
  }
  drive_.releaseStalls();
  auto listing = listed.get();
  // Set only once the listing has returned, so the resolves keep running while the pair is
  // replaced.
  listingDone = true;
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.json().at("credential_revision"), 2);
  auto seen = resolving.get();
  EXPECT_FALSE(seen.empty());
  std::vector<std::string> mismatched;
  // Revision 1 with the AT2 pair, or AT2 beside RT, would land in the list; comparing the list
  // with an empty one prints each such answer.
  for (const auto& [revision, credential] : seen) {
    auto expected = pairOfRevision.find(revision);
    if (expected == pairOfRevision.end() || credential != expected->second) {
      mismatched.push_back(std::to_string(revision) + " " + credential);
    }
  }
  EXPECT_EQ(mismatched, std::vector<std::string>{});
  auto account = engine_.post("/v1/accounts/credential", {{"account_id", "baidu"}}).json();
  EXPECT_EQ(account.at("credential_revision"), 2);
  EXPECT_EQ(account.at("credential").as_string(), pairOfRevision.at(2));
}

// The drives' client is the one WebDAV goes through too: a server whose
// certificate only that client trusts is reached.
TEST_F(EngineDrives, WebDAVReachesItsServerThroughTheDrivesClient) {
  drive_.on("PROPFIND", "/dav/",
            Reply(207).body(R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response>)"
                            R"(<d:href>/dav/</d:href><d:propstat><d:prop><d:resourcetype>)"
                            R"(<d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK)"
                            R"(</d:status></d:propstat></d:response></d:multistatus>)"));
  auto connected = engine_.post("/v1/accounts/connect", {{"account_id", "dav"},
                                                         {"provider", "webdav"},
                                                         {"endpoint", drive_.url("/dav/")},
                                                         {"username", "u"},
                                                         {"password", "p"}});
  EXPECT_EQ(connected.status, 200) << connected.body;
  // The Base64 form of "u:p", the user name and password given to the connect.
  EXPECT_EQ(drive_.requests().back().header("Authorization"), "Basic dTpw");
}

// The connection a link's probe opened carries the player's stream: the tap
// costs one handshake, as for a player that fetches the link itself.
TEST_F(EngineDrives, ABaiduStreamGoesOutOnTheConnectionItsLinkWasProbedOn) {
  serveBaiduFileOne();
  // The length matches the four bytes of "film" that the GET serves.
  drive_.on("HEAD", "/file/1", Reply(200).header("Content-Length", "4"));
  drive_.on("GET", "/file/1", Reply(200).body("film"));
  ASSERT_EQ(connect("baidu", R"({"access_token":"AT","refresh_token":"RT"})").status, 200);
  auto resolved = engine_.post("/v1/files/resolve", {{"account_id", "baidu"}, {"file_id", "1"}});
  ASSERT_EQ(resolved.status, 200);
  auto proxied = std::string(resolved.json().at("url").as_string());
  auto played = engine_.call("GET", proxied.substr(engine_.baseURL().size()), {bearer()});
  EXPECT_EQ(played.body, "film");

  // One local copy, so that the iterators found and the end they are compared with belong to the
  // same container.
  auto requests = drive_.requests();
  auto onFile = [&](std::string_view method) {
    return std::find_if(requests.begin(), requests.end(), [&](const auto& request) {
      return request.method == method && request.path() == "/file/1";
    });
  };
  // Both must be found before the comparison below dereferences them.
  ASSERT_NE(onFile("HEAD"), requests.end());
  ASSERT_NE(onFile("GET"), requests.end());
  EXPECT_EQ(onFile("GET")->connection, onFile("HEAD")->connection);
}

// While the user looks at a WebDAV folder, a connection to its server waits
// for the file picked: the stream skips the handshakes.
TEST_F(EngineDrives, AListedWebDAVFolderHasAConnectionWaitingForItsFiles) {
  // Answers both the connect and the listing; it describes only the folder itself.
  drive_.on("PROPFIND", "/dav/",
            Reply(207).body(R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response>)"
                            R"(<d:href>/dav/</d:href><d:propstat><d:prop><d:resourcetype>)"
                            R"(<d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK)"
                            R"(</d:status></d:propstat></d:response></d:multistatus>)"));
  drive_.on("OPTIONS", "/dav/", Reply(200).header("DAV", "1, 2"));
  drive_.on("GET", "/dav/film.mkv", Reply(200).body("film"));
  ASSERT_EQ(engine_
                .post("/v1/accounts/connect", {{"account_id", "dav"},
                                               {"provider", "webdav"},
                                               {"endpoint", drive_.url("/dav/")},
                                               {"username", "u"},
                                               {"password", "p"}})
                .status,
            200);
  ASSERT_EQ(engine_.post("/v1/files/list", {{"account_id", "dav"}}).status, 200);
  // The connect's PROPFIND, the listing's PROPFIND, then the OPTIONS that opens the connection
  // ahead. The last may arrive after the listing was answered, hence the wait.
  ASSERT_TRUE(drive_.waitForRequests(3));
  auto ahead = drive_.requests().back();
  EXPECT_EQ(ahead.method, "OPTIONS");
  EXPECT_EQ(ahead.header("Authorization"), "Basic dTpw");
  // The fake records the request before the engine has finished with its answer. Until the
  // connection is idle in the streaming transport, a stream could not reuse it and would open
  // another.
  for (auto end = net::Clock::now() + std::chrono::seconds(10);
       engine_.state().assets.transport.idleConnectionsForTesting(drive_.url()) == 0 &&
       net::Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  auto resolved = engine_.post("/v1/files/resolve",
                               {{"account_id", "dav"}, {"path", "/film.mkv"}, {"file_id", "f"}});
  ASSERT_EQ(resolved.status, 200);
  auto proxied = std::string(resolved.json().at("url").as_string());
  EXPECT_EQ(engine_.call("GET", proxied.substr(engine_.baseURL().size()), {bearer()}).body, "film");
  EXPECT_EQ(drive_.requests().back().method, "GET");
  // The film came over the very connection the OPTIONS request had opened.
  EXPECT_EQ(drive_.requests().back().connection, ahead.connection);
}

// The name comes from "netdisk_name", and the credential is returned just as it was given: a JSON
// text inside a JSON string, hence the escaped quotes.
TEST_F(EngineDrives, BaiduLearnsTheUsersName) {
  drive_.on("GET", "/rest/2.0/xpan/nas",
            Reply(200).body(R"({"errno":0,"netdisk_name":"网盘用户","uk":7})"));
  auto connected = connect("baidu", R"({"access_token":"AT","refresh_token":"RT"})");
  EXPECT_EQ(connected.status, 200);
  EXPECT_EQ(
      connected.body,
      R"({"credential":"{\"access_token\":\"AT\",\"refresh_token\":\"RT\"}","credential_revision":1,)"
      R"("name":"网盘用户","root_id":"/"})"
      "\n");
  // The user info is the first request of the connect, with the token passed in the query.
  EXPECT_EQ(drive_.requests().at(0).target, "/rest/2.0/xpan/nas?access_token=AT&method=uinfo");
}

}  // namespace
}  // namespace nimbrel::test_support

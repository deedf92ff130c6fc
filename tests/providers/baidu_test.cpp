/*
 * Runs the drive client against one TLS fake that plays the API, the token endpoint, the renewal
 * relay and the download host. Each test scripts the answers, notes how many requests were
 * recorded, calls the client, and compares the requests sent since then with the exact text it
 * expects. Connecting reads the user info first, after a renewal if the credential holds no access
 * token. Later calls may renew the tokens, so Credential() is checked after failures as well as
 * successes.
 */
#include "nimbrel/providers/baidu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "nimbrel/net/curl_transport.h"
#include "nimbrel/net/json_writer.h"
#include "nimbrel/providers/drive_settings.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/joining_thread.h"
#include "tests/support/refusing_port.h"
#include "tests/support/result_matchers.h"

namespace nimbrel::providers {
namespace {

using namespace std::chrono_literals;
using test_support::ErrorIs;
using test_support::FakeHttpServer;
using test_support::IsOkAndHolds;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The names differ although one server answers for all of them, so the recorded Host header shows
// which service the client meant to reach.
constexpr std::string_view kAPIHost = "pan.baidu.localhost";
constexpr std::string_view kOAuthHost = "openapi.baidu.localhost";
constexpr std::string_view kRelayHost = "renewal.relay.localhost";
constexpr std::string_view kDownloadHost = "d.baidu.localhost";

// Written exactly as the client reports it, with no spaces and the access token first, because the
// tests compare Credential() with this text.
constexpr std::string_view kCredential = R"({"access_token":"AT","refresh_token":"RT"})";
constexpr std::string_view kRenewed = R"({"access_token":"AT2","refresh_token":"RT2"})";

Reply json(std::string body, unsigned status = 200) {
  return Reply(status).header("Content-Type", "application/json").body(std::move(body));
}

// Cuts the port, which the fake chooses. When there is no colon, rfind gives npos and substr keeps
// the whole name.
std::string hostOf(const RecordedRequest& request) {
  auto host = request.header("Host").value_or("");
  return host.substr(0, host.rfind(':'));
}

// One fake over TLS whose certificate names the API host, the OAuth host,
// the renewal relay and the download host, each told apart by its paths.
class BaiduTest : public ::testing::Test {
 protected:
  BaiduTest()
      : drive({.tls = true,
               .extraHostNames = {std::string(kAPIHost), std::string(kOAuthHost),
                                  std::string(kRelayHost), std::string(kDownloadHost)}}),
        transport({.connection = {.extraCaCertificatesPem = drive.certificatePem()}}),
        http(transport, {.overallLimit = 30s}),
        settings{.api = drive.url("/rest/2.0", kAPIHost),
                 .oauthTokenURL = drive.url("/oauth/2.0/token", kOAuthHost),
                 .onlineAPI = drive.url("/baiduyun/renewapi", kRelayHost),
                 .downloadUserAgent = std::string(kAPIHost)} {
    // These are the defaults that let connect() succeed. A test that scripts the same method and
    // path again replaces the answer from then on.
    drive.on("GET", "/rest/2.0/xpan/nas", json(R"({"errno":0,"netdisk_name":"Ming"})"));
    drive.on("GET", "/baiduyun/renewapi", json(std::string(kRenewed)));
    drive.on("GET", "/oauth/2.0/token", json(std::string(kRenewed)));
  }

  Result<std::unique_ptr<Baidu>> tryConnect(std::string_view credential) {
    return NewBaidu(ctx, credential, settings, http);
  }

  // A failure here is recorded but does not stop the test, and the result is null, so callers
  // assert the pointer before using it.
  std::unique_ptr<Baidu> connect(std::string_view credential = kCredential) {
    auto client = tryConnect(credential);
    EXPECT_TRUE(client.has_value()) << SafeError(client.error())->Code;
    return client ? std::move(*client) : nullptr;
  }

  // "METHOD host target" of every request from the `first`th on.
  std::vector<std::string> seenSince(std::size_t first) {
    // The requests are kept for the whole test, connecting included. Taking requestCount() just
    // before a call leaves only what that call sent, in order of arrival.
    std::vector<std::string> seen;
    auto requests = drive.requests();
    for (auto i = first; i < requests.size(); ++i) {
      seen.push_back(requests[i].method + ' ' + hostOf(requests[i]) + ' ' + requests[i].target);
    }
    return seen;
  }

  std::string downloadURL(std::string_view target) const {
    return drive.url(target, kDownloadHost);
  }

  // Members are built in this order, and it matters: the transport takes its trusted certificate
  // from the fake, the HTTP client is built over the transport, and the settings take their
  // addresses from the fake.
  FakeHttpServer drive;
  net::CurlTransport transport;
  net::Client http;
  BaiduSettings settings;
  Context ctx = Context::background();
};

TEST_F(BaiduTest, ConnectsWithEitherCredentialFormRenewingOnlyWithoutAnAccessToken) {
  struct Case {
    std::string_view credential;
    std::vector<std::string> seen;
    std::string_view reported;
  };
  // An access token is used as it is. Without one, a refresh token with its own client goes to the
  // token endpoint, and bare text goes to the relay with the surrounding space, U+3000 and U+00A0
  // included, trimmed away. The reported credential has a fixed member order and drops unknown
  // members such as "x".
  const Case cases[] = {
      {kCredential,
       {"GET pan.baidu.localhost /rest/2.0/xpan/nas?access_token=AT&method=uinfo"},
       kCredential},
      {R"({"client_secret":"S","refresh_token":"RT","client_id":"ID","access_token":"AT","x":1})",
       {"GET pan.baidu.localhost /rest/2.0/xpan/nas?access_token=AT&method=uinfo"},
       R"({"access_token":"AT","refresh_token":"RT","client_id":"ID","client_secret":"S"})"},
      {" \t\u3000R/T+1\u00A0\n",
       {"GET renewal.relay.localhost "
        "/baiduyun/renewapi?driver_txt=baiduyun_go&refresh_ui=R%2FT%2B1&server_use=true",
        "GET pan.baidu.localhost /rest/2.0/xpan/nas?access_token=AT2&method=uinfo"},
       kRenewed},
      {R"({"refresh_token":"RT","client_id":"ID","client_secret":"S S"})",
       {"GET openapi.baidu.localhost "
        "/oauth/2.0/token?client_id=ID&client_secret=S+S&grant_type=refresh_token&refresh_token=RT",
        "GET pan.baidu.localhost /rest/2.0/xpan/nas?access_token=AT2&method=uinfo"},
       R"({"access_token":"AT2","refresh_token":"RT2","client_id":"ID","client_secret":"S S"})"},
  };
  for (const auto& [credential, seen, reported] : cases) {
    SCOPED_TRACE(credential);
    auto first = drive.requestCount();
    auto client = connect(credential);
    ASSERT_TRUE(client);
    EXPECT_EQ(seenSince(first), seen);
    EXPECT_EQ(client->Credential(), reported);
    EXPECT_EQ(client->Name(), "Ming");
    EXPECT_EQ(client->Root(), "/");
    EXPECT_NE(capability<ThumbnailCapability>(*client), nullptr);
  }
}

TEST_F(BaiduTest, RefusesMalformedCredentialsBeforeAnyRequest) {
  const std::string_view cases[] = {
      "",
      " \n ",
      "{",
      "{}",
      R"({"access_token":"","refresh_token":""})",
      R"({"access_token":"AT","client_id":"ID"})",
      R"({"refresh_token":"RT","client_secret":"S"})",
      R"({"access_token":5})",
      R"({"access_token":"AT"} trailing)",
      "\u3000\u00A0",
      "R\vT",
      "R\x7FT",
      R"({"access_token":"A\u000bT"})",
      R"({"access_token":"AT","refresh_token":"R\u0000T"})",
      R"({"refresh_token":"RT","client_id":"I\tD","client_secret":"S"})",
  };
  for (auto credential : cases) {
    SCOPED_TRACE(credential);
    auto client = tryConnect(credential);
    EXPECT_THAT(client, ErrorIs(ErrInvalidRequest));
  }
  // The credential is checked as a whole before any use, so not even the cases with a usable
  // access token reach the server.
  EXPECT_EQ(drive.requestCount(), 0u);
}

TEST_F(BaiduTest, NamesTheAccountFromTheUserInfoOrRefusesOneThatNamesNobody) {
  // The name falls back from netdisk_name to baidu_name and then to a general label. The label
  // needs a uk that is not zero: text and null pass, and so does the key in capitals, while 0, 0.0
  // or no uk at all is taken as not signed in.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {R"({"errno":0,"netdisk_name":"Ming","baidu_name":"bd"})", "Ming"},
      {R"({"errno":0,"netdisk_name":"","baidu_name":"bd","uk":0})", "bd"},
      {R"({"errno":0,"uk":123})", "百度网盘"},
      {R"({"errno":0,"uk":"x"})", "百度网盘"},
      {R"({"errno":0,"uk":null})", "百度网盘"},
      {R"({"errno":0,"UK":null})", "百度网盘"},
      {R"({"errno":0,"uk":0})", std::nullopt},
      {R"({"errno":0,"uk":0.0})", std::nullopt},
      {R"({"errno":0})", std::nullopt},
  };
  for (const auto& [info, name] : cases) {
    SCOPED_TRACE(info);
    drive.on("GET", "/rest/2.0/xpan/nas", json(std::string(info)));
    auto client = tryConnect(kCredential);
    if (name) {
      ASSERT_TRUE(client.has_value());
      EXPECT_EQ((*client)->Name(), *name);
    } else {
      EXPECT_THAT(client, ErrorIs(ErrAuthenticationExpired));
    }
  }
}

// Builds the one text a listing request may have. The members stand in alphabetical order, so a
// parameter added to the client must be added here in its sorted place. The folder is passed
// already encoded.
std::string listing(std::string_view token, std::string_view dir = "%2F", int start = 0) {
  return "GET pan.baidu.localhost /rest/2.0/xpan/file?access_token=" + std::string(token) +
         "&dir=" + std::string(dir) +
         "&limit=1000&method=list&order=name&start=" + std::to_string(start) + "&web=web";
}

// The refresh_ui value is the refresh token of kCredential, so this matches only the first renewal
// of a client made with that credential.
constexpr std::string_view kRelayRenewal =
    "GET renewal.relay.localhost "
    "/baiduyun/renewapi?driver_txt=baiduyun_go&refresh_ui=RT&server_use=true";

TEST_F(BaiduTest, ARefusedTokenIsRenewedOnceAndTheRequestRepeatedWithTheNewOne) {
  for (int refused : {-6, 111, 20016, 20017}) {
    SCOPED_TRACE(refused);
    // The answer depends on the token in the query, so the client gets past the refusal only by
    // really sending the renewed one.
    drive.on("GET", "/rest/2.0/xpan/file", [refused](const RecordedRequest& request) {
      bool renewed = request.target.find("access_token=AT2&") != std::string::npos;
      return json(renewed ? R"({"errno":0,"list":[]})"
                          : R"({"errno":)" + std::to_string(refused) + "}");
    });
    auto client = connect();
    ASSERT_TRUE(client);
    auto first = drive.requestCount();
    auto listed = client->List(ctx, "", "/");
    ASSERT_TRUE(listed.has_value());
    EXPECT_THAT(*listed, IsEmpty());
    // The order is part of the check: the refused request, one renewal, then the same request with
    // the new token.
    EXPECT_THAT(seenSince(first), ElementsAre(listing("AT"), kRelayRenewal, listing("AT2")));
    EXPECT_EQ(client->Credential(), kRenewed);
  }
}

TEST_F(BaiduTest, ATokenRefusedRightAfterItsRenewalIsExpiredAndNotTriedAThirdTime) {
  // This answer refuses any token, the renewed one too, so a client that kept renewing would never
  // come to an end.
  drive.on("GET", "/rest/2.0/xpan/file", json(R"({"errno":111})"));
  auto client = connect();
  ASSERT_TRUE(client);
  auto first = drive.requestCount();
  auto listed = client->List(ctx, "", "/");
  EXPECT_THAT(listed, ErrorIs(ErrAuthenticationExpired));
  EXPECT_THAT(seenSince(first), ElementsAre(listing("AT"), kRelayRenewal, listing("AT2")));
  // The renewal itself worked, so its tokens are kept although the listing failed. The old refresh
  // token may be spent by then.
  EXPECT_EQ(client->Credential(), kRenewed);
}

TEST_F(BaiduTest, AFailedRenewalKeepsTheOldTokens) {
  drive.on("GET", "/rest/2.0/xpan/file", json(R"({"errno":111})"));
  // An error member outweighs any tokens beside it, and one token without the other is not a
  // renewal. Errors that name a bad grant or token mean an expired login even with status 503.
  // Otherwise the status decides: 401 is expired, 403 denied, 429 rate limited and 500
  // unavailable.
  const std::pair<Reply, const ErrorRef*> cases[] = {
      {json(R"({"error":"invalid_grant","access_token":"X","refresh_token":"Y"})"),
       &ErrAuthenticationExpired},
      {json(R"({"error":"invalid_token"})"), &ErrAuthenticationExpired},
      {json(R"({"error":"expired_token"})"), &ErrAuthenticationExpired},
      {json(R"({"error":"invalid_refresh_token"})"), &ErrAuthenticationExpired},
      {json(R"({"error":"busy","access_token":"X","refresh_token":"Y"})"), &ErrProviderUnavailable},
      {json(R"({"access_token":"X"})"), &ErrProviderUnavailable},
      {json(R"({"refresh_token":"Y"})"), &ErrProviderUnavailable},
      {json(R"({"access_token":1,"refresh_token":"Y"})"), &ErrProviderUnavailable},
      {json("<html>"), &ErrProviderUnavailable},
      {json(std::string(kRenewed), 500), &ErrProviderUnavailable},
      {json(std::string(kRenewed), 401), &ErrAuthenticationExpired},
      // A spent refresh token is refused so whatever the status.
      {json(R"({"error":"invalid_grant"})", 400), &ErrAuthenticationExpired},
      {json(R"({"error":"expired_token"})", 503), &ErrAuthenticationExpired},
      {json(R"({"error":"busy"})", 400), &ErrProviderUnavailable},
      {json(R"({"error":"busy"})", 403), &ErrAccessDenied},
      {json("<html>", 429), &ErrRateLimited},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& [reply, error] = cases[i];
    // Connecting needs no renewal because the credential has an access token, so the failing
    // answer can be set up afterwards and meets only the listing.
    auto client = connect();
    ASSERT_TRUE(client);
    drive.on("GET", "/baiduyun/renewapi", reply);
    auto first = drive.requestCount();
    auto listed = client->List(ctx, "", "/");
    EXPECT_THAT(listed, ErrorIs(*error));
    // After a failed renewal the listing is not repeated, as there is no new token to send.
    EXPECT_THAT(seenSince(first), ElementsAre(listing("AT"), kRelayRenewal));
    EXPECT_EQ(client->Credential(), kCredential);
    drive.on("GET", "/baiduyun/renewapi", json(std::string(kRenewed)));
  }
}

TEST_F(BaiduTest, TheTokenEndpointRefusingASpentRefreshTokenIsAnExpiredLogin) {
  // With a client id and secret in the credential, renewal goes to the token endpoint and not to
  // the relay.
  constexpr std::string_view kOwnClient =
      R"({"access_token":"AT","refresh_token":"RT","client_id":"ID","client_secret":"S"})";
  drive.on("GET", "/rest/2.0/xpan/file", json(R"({"errno":111})"));
  drive.on("GET", "/oauth/2.0/token",
           json(R"({"error":"invalid_grant","error_description":"refresh token expired"})", 400));
  auto client = connect(kOwnClient);
  ASSERT_TRUE(client);
  auto first = drive.requestCount();
  auto listed = client->List(ctx, "", "/");
  EXPECT_THAT(listed, ErrorIs(ErrAuthenticationExpired));
  // The refusal is final: no second try, and no turning to the relay with the user's own refresh
  // token.
  EXPECT_THAT(seenSince(first),
              ElementsAre(listing("AT"),
                          "GET openapi.baidu.localhost /oauth/2.0/token?client_id=ID&"
                          "client_secret=S&grant_type=refresh_token&refresh_token=RT"));
  EXPECT_EQ(client->Credential(), kOwnClient);
}

TEST_F(BaiduTest, WithoutARelayALoginWithoutItsOwnClientCannotBeRenewed) {
  // The placeholder stands for a build without a relay. It must be set before connecting, because
  // the client is made from these settings.
  settings.onlineAPI = std::string(builtin::kBaiduRenewRelayPlaceholder);
  // A bare refresh token can be renewed only by the relay, so this fails at once and nothing is
  // sent.
  auto bare = tryConnect("RT");
  EXPECT_THAT(bare, ErrorIs(ErrProviderUnavailable));
  EXPECT_EQ(drive.requestCount(), 0u);

  // With an access token the same settings connect without trouble. The missing relay shows only
  // when the drive refuses the token, and as unavailable, not as an expired login.
  drive.on("GET", "/rest/2.0/xpan/file", json(R"({"errno":111})"));
  auto client = connect();
  ASSERT_TRUE(client);
  auto first = drive.requestCount();
  auto listed = client->List(ctx, "", "/");
  EXPECT_THAT(listed, ErrorIs(ErrProviderUnavailable));
  EXPECT_THAT(seenSince(first), ElementsAre(listing("AT")));

  // The user's own client id needs no relay.
  auto own = connect(R"({"refresh_token":"RT","client_id":"ID","client_secret":"S"})");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Credential(),
            R"({"access_token":"AT2","refresh_token":"RT2","client_id":"ID","client_secret":"S"})");
}

TEST_F(BaiduTest, ARefusedTokenWithNothingToRenewItIsExpired) {
  // With no refresh token there is nothing to renew with, so the refusal itself means an expired
  // login. The relay is configured here and still must not be asked.
  drive.on("GET", "/rest/2.0/xpan/file", json(R"({"errno":111})"));
  auto client = connect(R"({"access_token":"AT"})");
  ASSERT_TRUE(client);
  auto first = drive.requestCount();
  auto listed = client->List(ctx, "", "/");
  EXPECT_THAT(listed, ErrorIs(ErrAuthenticationExpired));
  EXPECT_THAT(seenSince(first), ElementsAre(listing("AT")));
  EXPECT_EQ(client->Credential(), R"({"access_token":"AT"})");
}

TEST_F(BaiduTest, DriveErrorNumbersAndOddAnswersMapToErrors) {
  auto client = connect();
  ASSERT_TRUE(client);
  // An answer of the wrong shape is the provider's failure, never an empty folder: errno as text,
  // an array at the top, a list that is an object, an item number as text. The status is looked at
  // as well, so 403 and 429 count even beside errno 0.
  const std::pair<Reply, std::string_view> cases[] = {
      {json(R"({"errno":-9})"), "not_found"},
      {json(R"({"errno":12})"), "not_found"},
      {json(R"({"errno":"0","list":[]})"), "provider_unavailable"},
      {json(R"([{"errno":0}])"), "provider_unavailable"},
      {json(R"({"errno":0,"list":{}})"), "provider_unavailable"},
      {json(R"({"errno":0,"list":[{"fs_id":"1"}]})"), "provider_unavailable"},
      {json(""), "provider_unavailable"},
      {json(R"({"errno":0})", 403), "access_denied"},
      {json(R"({"errno":0})", 429), "rate_limited"},
  };
  for (const auto& [reply, code] : cases) {
    SCOPED_TRACE(code);
    drive.on("GET", "/rest/2.0/xpan/file", reply);
    auto listed = client->List(ctx, "", "/");
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(SafeError(listed.error())->Code, code);
  }

  // A number the client has no mapping for becomes a general error that shows the number to the
  // user, so it can still be reported.
  drive.on("GET", "/rest/2.0/xpan/file", json(R"({"errno":31034})"));
  auto listed = client->List(ctx, "", "/");
  ASSERT_FALSE(listed.has_value());
  auto error = SafeError(listed.error());
  EXPECT_EQ(error->Code, "provider_error");
  EXPECT_EQ(error->Message, "百度网盘暂时无法完成请求（31034）。");
}

TEST_F(BaiduTest, ListsTheChosenFolderAndTurnsItemsIntoEntries) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Item 0 is dropped. Item 12 has no name and takes the last part of its path. Only isdir 1 makes
  // a folder, so item 13 with 2 is a file. Its negative times come out as 1970, and item 12's
  // local times, 200 and 7, win over the server's 100 and 5.
  drive.on("GET", "/rest/2.0/xpan/file", json(R"({"errno":0,"list":[
      {"fs_id":11,"server_filename":"a & b.mkv","path":"/x/other","size":5,"isdir":0,
       "server_mtime":100,"server_ctime":50,"local_mtime":0,"local_ctime":0,"width":1920,
       "height":1080,"duration":12.5,"thumbs":{"url3":"not checked","url1":"https://t/1"},
       "md5":"ignored"},
      {"fs_id":0,"server_filename":"skipped"},
      {"fs_id":12,"path":"/x/剧集","isdir":1,"server_mtime":100,"local_mtime":200,
       "server_ctime":5,"local_ctime":7},
      {"fs_id":13,"server_filename":"z","isdir":2,"server_mtime":-1,"local_mtime":-5}]})"));

  auto listed = client->List(ctx, "", "/x");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> entries;
  // Whole entries are compared as JSON, which also shows that optional members such as width are
  // left out when absent. The thumbnail is passed on without checking that it is a URL.
  for (const auto& entry : *listed) entries.push_back(net::toJson(entry));
  EXPECT_THAT(
      entries,
      ElementsAre(
          R"({"id":"11","name":"a \u0026 b.mkv","is_directory":false,"size":5,)"
          R"("modified":"1970-01-01T00:01:40Z","created":"1970-01-01T00:00:50Z","width":1920,)"
          R"("height":1080,"duration":12.5,"thumbnail":"not checked"})",
          R"({"id":"12","name":"剧集","is_directory":true,"size":0,)"
          R"("modified":"1970-01-01T00:03:20Z","created":"1970-01-01T00:00:07Z"})",
          R"({"id":"13","name":"z","is_directory":false,"size":0,)"
          R"("modified":"1970-01-01T00:00:00Z","created":"1970-01-01T00:00:00Z"})"));

  // The path names the folder when there is one, the id is used when the path is empty, and with
  // neither the root is listed.
  const std::tuple<std::string_view, std::string_view, std::string_view> folders[] = {
      {"/ignored", "/电影 A", "%2F%E7%94%B5%E5%BD%B1+A"},
      {"/B&C", "", "%2FB%26C"},
      {"", "", "%2F"},
  };
  for (const auto& [folderID, path, dir] : folders) {
    SCOPED_TRACE(path);
    auto first = drive.requestCount();
    ASSERT_TRUE(client->List(ctx, folderID, path).has_value());
    EXPECT_THAT(seenSince(first), ElementsAre(listing("AT", dir)));
  }
}

// Repeats one item, so it suits tests that care about how full a page is and not about which
// entries it holds.
std::string page(int items, std::string_view item) {
  std::string body = R"({"errno":0,"list":[)";
  for (int i = 0; i < items; ++i) {
    if (i > 0) body += ',';
    body += item;
  }
  return body + "]}";
}

TEST_F(BaiduTest, OneAtATimeAFullPageIsFollowedByAnotherRequest) {
  // Turns off asking ahead, which makes the order of the requests fixed. It has to happen before
  // connect(), which hands the settings to the client.
  settings.pagesAhead = 0;
  auto client = connect();
  ASSERT_TRUE(client);
  drive.on("GET", "/rest/2.0/xpan/file", [](const RecordedRequest& request) {
    bool first = request.target.find("&start=0&") != std::string::npos;
    // A full page of 1000 cannot show whether the folder ends there, so a second request is
    // needed, and its empty page ends the listing.
    return json(page(first ? 1000 : 0, R"({"fs_id":1})"));
  });
  auto first = drive.requestCount();
  EXPECT_THAT(client->List(ctx, "", "/"), IsOkAndHolds(SizeIs(1000)));
  EXPECT_THAT(seenSince(first), ElementsAre(listing("AT"), listing("AT", "%2F", 1000)));
}

// Skips the 7 characters of "&start=", and stoi stops at the next ampersand. The result is -1 when
// the request has no such member.
int startOf(const RecordedRequest& request) {
  auto at = request.target.find("&start=");
  return at == std::string::npos ? -1 : std::stoi(request.target.substr(at + 7));
}

// Items numbered from 1 up to `items`, 1000 a page.
Reply folderPage(const RecordedRequest& request, int items) {
  int start = startOf(request);
  std::string body = R"({"errno":0,"list":[)";
  // With 2500 items, start 2000 gives 2001 to 2500, a short page of 500, and start 3000 gives an
  // empty list.
  for (int id = start + 1; id <= std::min(items, start + 1000); ++id) {
    if (id > start + 1) body += ',';
    body += R"({"fs_id":)" + std::to_string(id) + "}";
  }
  return json(body + "]}");
}

TEST_F(BaiduTest, AfterAFullFirstPageTheNextIsAskedAheadAndThePagePastTheEndCancelled) {
  auto client = connect();
  ASSERT_TRUE(client);
  // The short page 2000 is answered once page 3000, asked ahead, has been
  // asked; that one never answers unless cancelled.
  std::mutex mu;
  // One condition serves two waits, page 2000 for page 3000 and the watchdog for the end of the
  // listing, hence notify_all and a flag for each.
  std::condition_variable asked;
  bool askedPastTheEnd = false;
  drive.on("GET", "/rest/2.0/xpan/file", [&](const RecordedRequest& request) {
    int start = startOf(request);
    std::unique_lock lock(mu);
    // Page 3000 lies past the end of 2500 items. It never answers by itself, so the listing can
    // finish in time only by giving up on it.
    if (start == 3000) {
      askedPastTheEnd = true;
      asked.notify_all();
      return Reply(200).stallBeforeHead();
    }
    if (start == 2000) {
      // Holding back the short page makes sure that page 3000 is really in flight when the end is
      // found. Waiting releases the lock, so the handler for page 3000 can enter.
      EXPECT_TRUE(asked.wait_for(lock, 10s, [&] { return askedPastTheEnd; }));
    }
    return folderPage(request, 2500);
  });
  // Were it awaited instead of cancelled, the listing would wait for it.
  bool returned = false;
  bool releasedTheStall = false;
  // If the listing does hang, this frees the stalled answer after 10 s, and the test then fails on
  // the flag instead of blocking for good.
  test_support::JoiningThread watchdog([&] {
    std::unique_lock lock(mu);
    if (asked.wait_for(lock, 10s, [&] { return returned; })) return;
    releasedTheStall = true;
    drive.releaseStalls();
  });
  auto first = drive.requestCount();
  auto listed = client->List(ctx, "", "/");
  {
    std::lock_guard lock(mu);
    returned = true;
    asked.notify_all();
  }
  // The flag below is written by the watchdog, so it may be read only after the thread has ended.
  watchdog.join();
  EXPECT_FALSE(releasedTheStall);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2500u);
  // Pages may be answered out of order, but the entries must come back in folder order: 1, 2 and
  // so on up to 2500.
  for (std::size_t i = 0; i < listed->size(); ++i)
    ASSERT_EQ((*listed)[i].ID, std::to_string(i + 1));
  auto seen = seenSince(first);
  // Requests made side by side may arrive in any order, so the comparison sorts them and checks
  // only which were made.
  std::ranges::sort(seen);
  EXPECT_THAT(seen, ElementsAre(listing("AT"), listing("AT", "%2F", 1000),
                                listing("AT", "%2F", 2000), listing("AT", "%2F", 3000)));
}

TEST_F(BaiduTest, APageAheadRefusedForItsTokenOrAsTooFrequentIsAskedAgainAlone) {
  struct Case {
    std::string_view name;
    std::function<Reply(const RecordedRequest&)> script;
    std::vector<std::string> afterThePagesInFlight;
  };
  // The first page accepts the old token, since only starts above 0 are refused. The refusal
  // therefore meets the pages asked ahead and not the first request.
  auto refusedTokens = [](const RecordedRequest& request) {
    bool old = request.target.find("access_token=AT&") != std::string::npos;
    return old && startOf(request) > 0 ? json(R"({"errno":111})") : folderPage(request, 2500);
  };
  // The count is shared because std::function copies its target. With a plain count, each copy
  // would refuse once on its own.
  auto tooFrequentOnce = [refused = std::make_shared<int>(0)](const RecordedRequest& request) {
    if (startOf(request) == 1000 && (*refused)++ == 0) return json("{}", 429);
    return folderPage(request, 2500);
  };
  // After both refusals page 1000 is asked again by itself with the old token, and only that
  // refusal leads to the renewal. In the second case page 2000 had a good answer, which is kept,
  // so page 1000 alone is repeated.
  const Case cases[] = {
      // Both pages in flight were refused; one renewal, made alone.
      {"token refused",
       refusedTokens,
       {listing("AT", "%2F", 1000), std::string(kRelayRenewal), listing("AT2", "%2F", 1000),
        listing("AT2", "%2F", 2000)}},
      {"too frequent", tooFrequentOnce, {listing("AT", "%2F", 1000)}},
  };
  for (const auto& [name, script, afterThePagesInFlight] : cases) {
    SCOPED_TRACE(name);
    auto client = connect();
    ASSERT_TRUE(client);
    // The first answer to page 1000 waits for page 2000 to be asked beside it.
    std::mutex mu;
    std::condition_variable asked;
    bool secondAsked = false;
    bool firstAnswered = false;
    drive.on("GET", "/rest/2.0/xpan/file", [&](const RecordedRequest& request) {
      std::unique_lock lock(mu);
      if (startOf(request) == 2000) {
        secondAsked = true;
        asked.notify_all();
      } else if (startOf(request) == 1000 && !firstAnswered) {
        firstAnswered = true;
        // Only the first request for page 1000 waits. A repeat finds firstAnswered set and is
        // answered at once.
        EXPECT_TRUE(asked.wait_for(lock, 10s, [&] { return secondAsked; }));
      }
      return script(request);
    });
    auto first = drive.requestCount();
    auto listed = client->List(ctx, "", "/");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 2500u);
    // The first page, then pages 1000 and 2000 together, in any order.
    auto seen = seenSince(first);
    // The indexing below needs three requests to be there, so fewer must stop the test here.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], listing("AT"));
    EXPECT_THAT((std::set<std::string>{seen[1], seen[2]}),
                ElementsAre(listing("AT", "%2F", 1000), listing("AT", "%2F", 2000)));
    // After the first three the order is fixed again, so this part is compared as a sequence.
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()), afterThePagesInFlight);
  }
}

TEST_F(BaiduTest, AFolderStillFullAtItsMillionthItemIsTooLarge) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Items without a number are skipped, yet they fill the page all the same.
  auto full = page(999, "{}");
  // The insertion goes in front of the closing "]}", two characters, which brings the page to 999
  // + 1 = 1000 items with only one that has a number.
  full.insert(full.size() - 2, R"(,{"fs_id":7})");
  drive.on("GET", "/rest/2.0/xpan/file", json(full));
  auto first = drive.requestCount();
  auto listed = client->List(ctx, "", "/");
  ASSERT_FALSE(listed.has_value());
  auto error = SafeError(listed.error());
  EXPECT_EQ(error->Code, "folder_too_large");
  EXPECT_EQ(error->Message, "此文件夹项目过多，请选择更具体的子文件夹。");
  auto seen = seenSince(first);
  // 1000 pages of 1000 items reach the limit of a million, so the last start is 999000 and nothing
  // is asked beyond it, not even ahead.
  ASSERT_EQ(seen.size(), 1000u);
  std::ranges::sort(seen);
  // Once sorted, equal requests would stand next to each other, so finding no such pair means that
  // no page was asked twice.
  EXPECT_EQ(std::ranges::adjacent_find(seen), seen.end());
  EXPECT_THAT(seen, ::testing::Contains(listing("AT", "%2F", 999'000)));
}

TEST_F(BaiduTest, FileIdsThatAreNotNumbersAreRefusedWithoutARequest) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto first = drive.requestCount();
  // The last one is 2 to the power of 64, one more than an unsigned 64-bit number can hold. The
  // largest that fits is used as a valid id in the next test. Signs, spaces and fractions are
  // refused too, not skipped.
  for (std::string_view id : {"abc", "-5", "", "+5", " 5", "1.5", "18446744073709551616"}) {
    SCOPED_TRACE(id);
    auto resolved = client->Resolve(ctx, id, "/a.mkv");
    EXPECT_THAT(resolved, ErrorIs(ErrInvalidRequest));
    auto thumbnail = client->Thumbnail(ctx, id, "/a.mkv");
    EXPECT_THAT(thumbnail, ErrorIs(ErrInvalidRequest));
  }
  EXPECT_EQ(drive.requestCount(), first);
}

// This is what the client makes of the link in the next test: a stale token is replaced, the
// members are sorted by name, the two fid members keep their order, and %20 is written as a plus.
constexpr std::string_view kDownloadTarget = "/file/abc?access_token=AT&fid=1+2&fid=0&sign=a%3Db";

TEST_F(BaiduTest, ResolveFollowsTheDownloadLinkOnceCarryingOnlyTheUserAgent) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto dlink = downloadURL("/file/abc?sign=a%3Db&access_token=stale&fid=1%202&fid=0");
  // The second link has a scheme that could not be used. Only the first is followed.
  drive.on("GET", "/rest/2.0/xpan/multimedia",
           json(R"({"errno":0,"list":[{"dlink":")" + dlink + R"("},{"dlink":"ftp://x/"}]})"));
  drive.on("HEAD", "/file/abc", Reply(200));

  auto first = drive.requestCount();
  // The clock is read on both sides of the call, so the expiry of one hour can be checked without
  // knowing the exact moment it was set.
  auto before = std::chrono::system_clock::now();
  auto link = client->Resolve(ctx, "18446744073709551615", "/unused");
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(link.has_value()) << SafeError(link.error())->Code;
  EXPECT_EQ(link->URL, downloadURL(kDownloadTarget));
  EXPECT_EQ(link->Headers,
            (std::map<std::string, std::string>{{"User-Agent", "pan.baidu.localhost"}}));
  ASSERT_TRUE(link->ExpiresAt.has_value());
  EXPECT_GE(*link->ExpiresAt, before + 1h);
  EXPECT_LE(*link->ExpiresAt, after + 1h);

  EXPECT_THAT(seenSince(first),
              ElementsAre("GET pan.baidu.localhost /rest/2.0/xpan/multimedia?access_token=AT&"
                          "dlink=1&extra=1&fsids=%5B18446744073709551615%5D&method=filemetas",
                          "HEAD d.baidu.localhost " + std::string(kDownloadTarget)));
  auto head = drive.requests().back();
  std::vector<std::string> names;
  for (const auto& [name, value] : head.headers) names.push_back(name);
  // The list of headers is exact: nothing beyond these two may go to the download host, not even a
  // default header of the HTTP library.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "User-Agent"));
  EXPECT_EQ(head.header("User-Agent"), "pan.baidu.localhost");
}

TEST_F(BaiduTest, TheDownloadLinkAnswerDecidesTheLink) {
  auto client = connect();
  ASSERT_TRUE(client);
  drive.on("GET", "/rest/2.0/xpan/multimedia",
           json(R"({"errno":0,"list":[{"dlink":")" +
                downloadURL("/file/abc?sign=a%3Db&fid=1+2&fid=0") + R"("}]})"));
  const auto download = downloadURL(kDownloadTarget);
  struct Case {
    Reply reply;
    // Holds either the URL expected or a pointer to the error expected, so one table covers both
    // outcomes.
    std::variant<std::string, const ErrorRef*> result;
  };
  // Success, or a redirect without a Location, gives the download link itself. A Location is
  // resolved against that link, so "b.mkv" lands beside /file/abc. A target with another scheme, a
  // user name or a bad host is refused, and 401 or 403 means an expired login.
  const Case cases[] = {
      {Reply(200), download},
      {Reply(204), download},
      {Reply::redirect(302, "/real/a.mkv?x=1"), downloadURL("/real/a.mkv?x=1")},
      {Reply::redirect(307, "b.mkv"), downloadURL("/file/b.mkv")},
      {Reply::redirect(301, "https://cdn.baidu.localhost/a"), "https://cdn.baidu.localhost/a"},
      {Reply(302), download},
      {Reply::redirect(302, "ftp://cdn.baidu.localhost/a"), &ErrProviderUnavailable},
      {Reply::redirect(302, "https://user:pw@cdn.baidu.localhost/a"), &ErrProviderUnavailable},
      {Reply::redirect(302, "http://"), &ErrProviderUnavailable},
      {Reply::redirect(302, "https://bad host/"), &ErrProviderUnavailable},
      {Reply(401), &ErrAuthenticationExpired},
      {Reply(403), &ErrAuthenticationExpired},
      {Reply(404), &ErrProviderUnavailable},
      {Reply(500), &ErrProviderUnavailable},
  };
  // Where the redirects lead answers too, so that a second hop would succeed.
  drive.on("HEAD", "/real/a.mkv", Reply(200));
  drive.on("HEAD", "/file/b.mkv", Reply(200));
  // Counts over the whole test, since the requests add up from case to case. Each case compares
  // with the count taken just before it.
  auto heads = [this] {
    std::size_t count = 0;
    for (const auto& request : drive.requests()) count += request.method == "HEAD";
    return count;
  };
  for (const auto& [reply, result] : cases) {
    drive.on("HEAD", "/file/abc", reply);
    auto headsBefore = heads();
    auto link = client->Resolve(ctx, "7", "");
    if (auto* url = std::get_if<std::string>(&result)) {
      SCOPED_TRACE(*url);
      EXPECT_THAT(link, IsOkAndHolds(Field(&Link::URL, *url)));
    } else {
      auto* error = std::get<const ErrorRef*>(result);
      SCOPED_TRACE((*error)->Code);
      EXPECT_THAT(link, ErrorIs(*error));
    }
    EXPECT_EQ(heads(), headsBefore + 1);  // never a second hop
  }
}

TEST_F(BaiduTest, ADownloadLinkIsFollowedAsValidURLReadIt) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Characters that may not stand in a URL are escaped before the link is used, in the path and in
  // the query. A lone percent sign becomes %25, so "100%" is not read as a broken escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/file/a b?sign=x", "/file/a%20b?access_token=AT&sign=x"},
      {"/file/剧集?sign=x", "/file/%E5%89%A7%E9%9B%86?access_token=AT&sign=x"},
      {"/file/a|b?sign=x|y", "/file/a%7Cb?access_token=AT&sign=x%7Cy"},
      {"/file/100%?sign=x", "/file/100%25?access_token=AT&sign=x"},
  };
  for (const auto& [dlink, sent] : cases) {
    SCOPED_TRACE(dlink);
    drive.on("GET", "/rest/2.0/xpan/multimedia",
             json(R"({"errno":0,"list":[{"dlink":")" + downloadURL(dlink) + R"("}]})"));
    // The route is given without the query, as the path the fake should receive once it is
    // escaped. A link escaped in another way would miss it.
    drive.on("HEAD", std::string(sent.substr(0, sent.find('?'))), Reply(200));
    auto link = client->Resolve(ctx, "7", "");
    ASSERT_TRUE(link.has_value()) << SafeError(link.error())->Code;
    EXPECT_EQ(link->URL, downloadURL(sent));
    EXPECT_EQ(seenSince(drive.requestCount() - 1).front(),
              "HEAD d.baidu.localhost " + std::string(sent));
  }
}

// An empty query holds no member to keep, fragment or not.
TEST_F(BaiduTest, ADownloadLinkWithAnEmptyQueryCarriesTheTokenAlone) {
  auto client = connect();
  ASSERT_TRUE(client);
  drive.on("HEAD", "/file/abc", Reply(200));
  // The token must follow the question mark directly, with no ampersand left over from the empty
  // query. A fragment stays at the end, behind the token.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/file/abc?#part", "/file/abc?access_token=AT#part"},
      {"/file/abc?", "/file/abc?access_token=AT"},
  };
  for (const auto& [dlink, linked] : cases) {
    SCOPED_TRACE(dlink);
    drive.on("GET", "/rest/2.0/xpan/multimedia",
             json(R"({"errno":0,"list":[{"dlink":")" + downloadURL(dlink) + R"("}]})"));
    auto link = client->Resolve(ctx, "7", "");
    ASSERT_TRUE(link.has_value()) << SafeError(link.error())->Code;
    EXPECT_EQ(link->URL, downloadURL(linked));
  }
}

TEST_F(BaiduTest, MetadataWithoutAUsableDownloadLinkIsNotFound) {
  auto client = connect();
  ASSERT_TRUE(client);
  // A link must be absolute, http or https, and free of a user name. The strings are raw, so \r\n
  // in the last case is a JSON escape that becomes a real line break only when the answer is
  // parsed.
  for (std::string_view list :
       {R"([])", R"([{}])", R"([{"dlink":"ftp://d/x"}])", R"([{"dlink":"/file/abc"}])",
        R"([{"dlink":"https://u@d/x"}])", R"([{"dlink":"https://d/a\r\nX-Injected: 1"}])"}) {
    SCOPED_TRACE(list);
    drive.on("GET", "/rest/2.0/xpan/multimedia",
             json(R"({"errno":0,"list":)" + std::string(list) + "}"));
    auto link = client->Resolve(ctx, "7", "");
    EXPECT_THAT(link, ErrorIs(ErrNotFound));
    // The last request is still the metadata query, so no HEAD went out to the unusable link.
    EXPECT_EQ(drive.requests().back().method, "GET");
  }
}

TEST_F(BaiduTest, ADownloadLinkThatCannotBeReachedIsUnavailable) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Metadata comes from the working fake, while the link in it points to a port that refuses
  // connections. Only the second step fails.
  test_support::RefusingPort refusing;
  drive.on("GET", "/rest/2.0/xpan/multimedia",
           json(R"({"errno":0,"list":[{"dlink":")" + refusing.url("/file") + R"("}]})"));
  auto link = client->Resolve(ctx, "7", "");
  EXPECT_THAT(link, ErrorIs(ErrProviderUnavailable));

  drive.on("GET", "/rest/2.0/xpan/multimedia",
           json(R"({"errno":0,"list":[{"dlink":")" + downloadURL("/file/abc") + R"("}]})"));
  drive.on("HEAD", "/file/abc", Reply(200).stallBeforeHead());
  // Bounded: a cancel that never reaches the probe ends it as a deadline.
  auto cancellable = ctx.withTimeout(10s).withCancel();
  test_support::JoiningThread canceller([&] {
    // The cancel waits until the probe is stalled at the download host, so the metadata request
    // has already been answered.
    if (drive.waitForStalled(1)) cancellable.cancel();
  });
  link = client->Resolve(cancellable, "7", "");
  // Here even the caller's own cancel comes back as an unavailable provider and not as a kind of
  // its own.
  EXPECT_THAT(link, ErrorIs(ErrProviderUnavailable));
}

TEST_F(BaiduTest, ThumbnailTakesTheFirstValidPreviewUrlFromLargestToSmallest) {
  auto client = connect();
  ASSERT_TRUE(client);
  // url3 is tried first, then url2, then url1, passing over any that is empty or not a plain http
  // or https URL. Only the first item of the list counts: in the third case url3 of the second
  // item is valid and still not used.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {R"([{"thumbs":{"url1":"https://t/1","url2":"https://t/2","url3":"https://t/3"}}])",
       "https://t/3"},
      {R"([{"thumbs":{"url3":"","url2":"https://t/2","url1":"https://t/1"}}])", "https://t/2"},
      {R"([{"thumbs":{"url3":"ftp://t/3","url1":"http://t/1"}},{"thumbs":{"url3":"https://t/x"}}])",
       "http://t/1"},
      {R"([{"thumbs":{"url3":"/t/3","url2":"https://u:p@t/2"}}])", std::nullopt},
      {R"([{}])", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& [list, url] : cases) {
    SCOPED_TRACE(list);
    drive.on("GET", "/rest/2.0/xpan/multimedia",
             json(R"({"errno":0,"list":)" + std::string(list) + "}"));
    auto first = drive.requestCount();
    auto before = std::chrono::system_clock::now();
    auto link = client->Thumbnail(ctx, "42", "/unused");
    auto after = std::chrono::system_clock::now();
    EXPECT_THAT(seenSince(first),
                ElementsAre("GET pan.baidu.localhost /rest/2.0/xpan/multimedia?access_token=AT&"
                            "extra=1&fsids=%5B42%5D&method=filemetas&thumb=1"));
    // These answers were well formed but held no usable preview, so they give an error of their
    // own and not the one for a missing file.
    if (!url) {
      EXPECT_THAT(link, ErrorIs(ErrThumbnailUnavailable));
      continue;
    }
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->URL, *url);
    EXPECT_EQ(link->Headers,
              (std::map<std::string, std::string>{{"User-Agent", "pan.baidu.localhost"}}));
    ASSERT_TRUE(link->ExpiresAt.has_value());
    // A preview link is given ten minutes, against one hour for a download link.
    EXPECT_GE(*link->ExpiresAt, before + 10min);
    EXPECT_LE(*link->ExpiresAt, after + 10min);
  }
}

TEST_F(BaiduTest, TokensTravelOnlyInTheQueriesOfTheRequestsThatNeedThem) {
  // Refusing the first token forces a renewal, so the requests checked at the end include each
  // kind: user info, listing, relay, metadata and the download probe.
  drive.on("GET", "/rest/2.0/xpan/file", [](const RecordedRequest& request) {
    bool renewed = request.target.find("access_token=AT2&") != std::string::npos;
    return json(renewed ? R"({"errno":0,"list":[]})" : R"({"errno":111})");
  });
  drive.on("GET", "/rest/2.0/xpan/multimedia",
           json(R"({"errno":0,"list":[{"dlink":")" + downloadURL("/file/abc") + R"("}]})"));
  // The redirect target is given without a token, and the link returned must be that address with
  // none added.
  drive.on("HEAD", "/file/abc", Reply::redirect(302, downloadURL("/final")));
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->List(ctx, "", "/").has_value());
  auto link = client->Resolve(ctx, "7", "");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->URL, downloadURL("/final"));

  for (const auto& request : drive.requests()) {
    SCOPED_TRACE(request.target);
    for (const auto& [name, value] : request.headers) {
      // Searching for "AT" and "RT" also finds the renewed AT2 and RT2, so no token of either
      // generation may stand in a header.
      EXPECT_EQ(value.find("AT"), std::string::npos) << name;
      EXPECT_EQ(value.find("RT"), std::string::npos) << name;
    }
    bool renewal = request.path().starts_with("/baiduyun/");
    // Both checks compare for equality, so they work in two directions: each request but the
    // renewal must carry an access token, and the refresh token may appear in the renewal alone.
    EXPECT_EQ(request.target.find("access_token=") != std::string::npos, !renewal);
    EXPECT_EQ(request.target.find("RT") != std::string::npos, renewal);
  }
}

TEST(BaiduSettings, BuiltInValuesComeFromTheBuildAndTheAgentIsTheApiHost) {
  const auto& settings = builtinBaiduSettings();
  EXPECT_EQ(settings.api, builtin::kBaiduAPIBase);
  EXPECT_EQ(settings.oauthTokenURL, builtin::kBaiduOAuthTokenURL);
  EXPECT_EQ(settings.onlineAPI, builtin::kBaiduRenewRelay);
  EXPECT_FALSE(settings.downloadUserAgent.empty());
  // The agent must be exactly the host of the API address: with the scheme in front and a slash
  // behind, a partial host name would not match.
  EXPECT_TRUE(settings.api.starts_with("https://" + settings.downloadUserAgent + "/"));
}

}  // namespace
}  // namespace nimbrel::providers

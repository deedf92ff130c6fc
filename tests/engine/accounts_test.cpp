/*
 * Drives the account endpoints of an engine against a scripted drive and checks statuses, exact
 * bodies and credential revisions. The drive's count of connects tells a request refused before
 * the drive was contacted from one refused afterwards. Where two requests must overlap, a gate
 * holds the first inside the drive's connect while the second runs. Replacing the drive's connect
 * handler lets a test choose the client and error that come back.
 */
#include "nimbrel/accounts.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/engine/drive_fixture.h"
#include "tests/support/release_on_exit.h"

namespace nimbrel::test_support {
namespace {

using namespace std::chrono_literals;

class Accounts : public DriveEngineTest {};

TEST_F(Accounts, RevisionsFollowTheCredentialAcrossReconnectsUntilDisconnect) {
  auto connected = connect("a", "c1");
  EXPECT_EQ(connected.status, 200);
  EXPECT_EQ(connected.body,
            R"({"credential":"c1","credential_revision":1,"name":"drive:c1","root_id":"root"})"
            "\n");
  EXPECT_EQ(onAccount("/v1/accounts/credential", "a").body,
            R"({"credential":"c1","credential_revision":1})"
            "\n");

  // The drive changes the credential by itself, without a connect, and the next query must show it
  // under a higher revision.
  drive_.renewCredential("c2");
  EXPECT_EQ(onAccount("/v1/accounts/credential", "a").body,
            R"({"credential":"c2","credential_revision":2})"
            "\n");
  // Asking again, or reconnecting with the credential already held, leaves the revision at 2: it
  // rises with a change, not with a request.
  EXPECT_EQ(onAccount("/v1/accounts/credential", "a").json().at("credential_revision"), 2);
  EXPECT_EQ(connect("a", "c2").json().at("credential_revision"), 2);

  auto disconnected = onAccount("/v1/accounts/disconnect", "a");
  EXPECT_EQ(disconnected.status, 200);
  EXPECT_EQ(disconnected.body, "{\"disconnected\":true}\n");
  auto gone = onAccount("/v1/accounts/credential", "a");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.headers.get("X-Tessary-Error"), "account_not_connected");
  EXPECT_EQ(gone.body, R"({"code":"account_not_connected","error":"请重新连接此网盘账号。"})"
                       "\n");
  // The same credential that stood at revision 2 now gets 1, because the disconnect dropped the
  // state that counted.
  EXPECT_EQ(connect("a", "c2").json().at("credential_revision"), 1);

  // A disconnect succeeds even when there is nothing to disconnect, and unlike a connect it
  // accepts the empty id.
  for (std::string never : {"never connected", ""}) {
    SCOPED_TRACE(never);
    EXPECT_EQ(onAccount("/v1/accounts/disconnect", never).body, "{\"disconnected\":true}\n");
  }
}

TEST_F(Accounts, AccountIdsAreCheckedBeforeAnythingElse) {
  // 200 bytes is the longest id accepted and 201 the first refused. The id with a NUL is given its
  // length of 3, since a plain literal would stop at the NUL and become the valid id "a".
  const std::pair<std::string, int> cases[] = {
      {std::string(200, 'x'), 200},  {"中文 & spaces", 200}, {"", 400},
      {std::string(201, 'x'), 400},  {"a\rb", 400},          {"a\nb", 400},
      {std::string("a\0b", 3), 400},
  };
  for (const auto& [id, status] : cases) {
    SCOPED_TRACE(id.size());
    auto answer = connect(id);
    EXPECT_EQ(answer.status, status);
    if (status == 400) {
      EXPECT_EQ(answer.code(), "invalid_request");
    }
  }
  // Two of the seven ids are valid, so a count of two shows that the five refused ones never
  // reached the drive.
  EXPECT_EQ(drive_.count("connect"), 2u);
}

// How many drive connections one player's stream may hold: the drive's
// default, or what the host chose, 1 to 8, checked before anything else.
TEST_F(Accounts, StreamConnectionsAreTheDrivesUnlessTheHostChoosesOneToEight) {
  struct Case {
    const char* provider;
    boost::json::value chosen;
    std::size_t connections;  // 0: refused
  };
  // Both null and 0 leave the choice to the drive, so "scripted" with 0 gets its default of 4. A
  // number in a string and a fraction are refused rather than converted.
  const Case cases[] = {
      {"scripted", nullptr, 4}, {"quark", nullptr, 3}, {"baidu", nullptr, 1}, {"baidu", 2, 2},
      {"quark", 8, 8},          {"scripted", 1, 1},    {"scripted", 0, 4},    {"scripted", 9, 0},
      {"scripted", -1, 0},      {"scripted", "2", 0},  {"scripted", 1.5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + boost::json::serialize(c.chosen));
    // The count grows with each accepted case, so a refused one is compared with the value just
    // before it.
    auto connects = drive_.count("connect");
    auto answer =
        post("/v1/accounts/connect",
             {{"account_id", "a"}, {"provider", c.provider}, {"stream_connections", c.chosen}});
    if (c.connections == 0) {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.code(), "invalid_request");
      EXPECT_EQ(drive_.count("connect"), connects);
      continue;
    }
    EXPECT_EQ(answer.status, 200);
    // The connect answer does not carry the number of connections, so it is read from the
    // registered account.
    EXPECT_EQ(engine_.state().registry.find("a")->streamConnections, c.connections);
  }
}

TEST_F(Accounts, UnknownProviderSupersedesTheConnectedAccountUntilAReconnect) {
  ASSERT_EQ(connect("a").status, 200);
  // Provider names are case-sensitive: "Scripted" is unknown although "scripted" is connected. The
  // refused attempt still supersedes the account, so the requests below answer 409, not 404.
  auto refused = connect("a", "c1", "Scripted");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"code":"invalid_request","error":"连接信息不完整或格式不正确。"})"
                          "\n");
  for (std::string path : {"/v1/files/list", "/v1/accounts/credential"}) {
    SCOPED_TRACE(path);
    auto superseded = onAccount(path, "a");
    EXPECT_EQ(superseded.status, 409);
    EXPECT_EQ(superseded.headers.get("X-Tessary-Error"), "connection_superseded");
    EXPECT_EQ(superseded.body, R"({"code":"connection_superseded","error":"此连接请求已取消。"})"
                               "\n");
  }
  ASSERT_EQ(connect("a").status, 200);
  EXPECT_EQ(onAccount("/v1/files/list", "a").status, 200);
}

// A connect of "a" held in its constructor while something else happens to "a".
TEST_F(Accounts, AConnectOvertakenByAnotherOrADisconnectAnswers409) {
  struct Case {
    std::string name;
    std::function<Answer()> overtake;
    int credentialStatus;  // of "a" afterwards
  };
  // Another connect leaves "a" connected with the newer credential, while a disconnect leaves no
  // account at all, hence 200 and 404.
  const Case cases[] = {
      {"second connect", [this] { return connect("a", "second"); }, 200},
      {"disconnect", [this] { return onAccount("/v1/accounts/disconnect", "a"); }, 404},
  };
  for (const auto& [name, overtake, credentialStatus] : cases) {
    SCOPED_TRACE(name);
    Gate gate;
    drive_.onConnect([&](const net::Context& ctx, const connectionRequest& request) {
      // Just the credential "first" waits at the gate. The overtaking connect uses "second" and
      // passes straight through; otherwise both would be stuck.
      if (request.credential == "first") (void)gate.pass(ctx);
      return Connected{drive_.client(request.credential), std::nullopt};
    });
    auto first = std::async(std::launch::async, [&] { return connect("a", "first"); });
    // Declared after the future, so it is destroyed before it. If the assertion below returns
    // early, the gate is released before the future's destructor, which blocks until the held
    // connect has finished.
    ReleaseOnExit release(gate);
    // The first connect must already be inside the drive when the other request starts; without
    // this wait it could come second and win.
    ASSERT_TRUE(gate.waitForArrivals(1));
    EXPECT_EQ(overtake().status, 200);
    gate.open();
    EXPECT_EQ(first.get().code(), "connection_superseded");

    // Read after the first connect has answered, so this shows that its late finish did not
    // overwrite what the overtaking request left behind.
    auto after = onAccount("/v1/accounts/credential", "a");
    EXPECT_EQ(after.status, credentialStatus);
    if (credentialStatus == 200) {
      EXPECT_EQ(after.json().at("credential"), "second");
    }
    (void)onAccount("/v1/accounts/disconnect", "a");
  }
}

TEST_F(Accounts, The65thAccountIsRefusedAfterItsProbe) {
  for (int i = 0; i < 64; ++i) ASSERT_EQ(connect("id" + std::to_string(i)).status, 200);

  auto refused = connect("one too many");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"code":"account_limit","error":"已连接的网盘账号过多。"})"
                          "\n");
  // 64 accepted connects and the refused one make 65: the limit is applied after the drive has
  // been contacted.
  EXPECT_EQ(drive_.count("connect"), 65u);
  EXPECT_EQ(onAccount("/v1/accounts/credential", "one too many").status, 404);

  // With all 64 places taken, an id that already holds one may still reconnect. Disconnecting
  // "id1" then frees a place for the id refused before.
  EXPECT_EQ(connect("id0", "again").status, 200);
  ASSERT_EQ(onAccount("/v1/accounts/disconnect", "id1").status, 200);
  EXPECT_EQ(connect("one too many").status, 200);
}

TEST_F(Accounts, AFailedConnectReportsTheCredentialOnlyWhenAClientCameBack) {
  ASSERT_EQ(connect("q", "cookie=1", "quark").status, 200);

  // This handler returns a client together with an error. The login fails, yet the answer carries
  // the changed credential: "cookie=1" was revision 1, so "cookie=2" is reported as 2.
  drive_.onConnect([&](const net::Context&, const connectionRequest&) {
    return Connected{drive_.client("cookie=2"), providers::ErrAuthenticationExpired};
  });
  auto renewed = connect("q", "cookie=1", "quark");
  EXPECT_EQ(renewed.status, 422);
  EXPECT_EQ(renewed.headers.get("X-Tessary-Error"), "authentication_expired");
  EXPECT_EQ(renewed.body,
            R"({"code":"authentication_expired","credential":"cookie=2","credential_revision":2,)"
            R"("error":"登录已过期，请重新连接网盘。"})"
            "\n");
  // The account of the first connect stays registered but superseded.
  EXPECT_EQ(onAccount("/v1/accounts/credential", "q").status, 409);

  // Without a client there is no credential to report, so the body holds nothing but the code and
  // the message.
  drive_.onConnect([](const net::Context&, const connectionRequest&) {
    return Connected{nullptr, providers::ErrNetworkUnavailable};
  });
  auto failed = connect("q", "cookie=1", "quark");
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body,
            R"({"code":"network_unavailable","error":"无法连接网络，请检查网络连接。"})"
            "\n");
}

TEST_F(Accounts, RequestsOnUnknownAccountsAnswer404) {
  ASSERT_EQ(connect("a").status, 200);
  for (std::string path : {"/v1/accounts/credential", "/v1/files/list", "/v1/files/resolve"}) {
    // "A" is unknown although "a" is connected, so ids are case-sensitive. The empty id, which a
    // connect refuses with 400, is here simply not found.
    for (std::string id : {"nobody", "", "A"}) {
      SCOPED_TRACE(path + " " + id);
      auto answer = post(path, {{"account_id", id}, {"file_id", "f"}});
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.code(), "account_not_connected");
    }
  }
}

}  // namespace
}  // namespace nimbrel::test_support

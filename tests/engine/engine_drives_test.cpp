// The engine reaching each drive through its own connectors, with the drives
// faked on loopback at their real host layout.
#include <gtest/gtest.h>

#include "nimbrel/connectors.h"
#include "tests/engine/local_server.h"
#include "tests/providers/fake_quark_drive.h"

namespace nimbrel::testing {
namespace {

using test_support::FakeHttpServer;
using test_support::Reply;

constexpr std::string_view kBaiduAPIHost = "pan.baidu.localhost";

class EngineDrives : public ::testing::Test {
 protected:
  // Both drives' API hosts lead to the one fake; the engine is made after.
  DriveSettings fakeDrives() {
    DriveSettings drives{.http = &http_};
    drives.quark = {.apiBase = drive_.url("/1/clouddrive", test_support::kQuarkAPIHost),
                    .webOrigin = std::string(test_support::kQuarkWebOrigin),
                    .cookieDomain = "quark.localhost"};
    drives.baidu.api = drive_.url("/rest/2.0", kBaiduAPIHost);
    return drives;
  }

  Answer connect(std::string_view provider, std::string_view credential) {
    return engine_.post(
        "/v1/accounts/connect",
        {{"account_id", provider}, {"provider", provider}, {"credential", credential}});
  }

  FakeHttpServer drive_{{.tls = true,
                         .extraHostNames = {std::string(test_support::kQuarkAPIHost),
                                            std::string(test_support::kQuarkDownloadHost),
                                            std::string(kBaiduAPIHost)}}};
  net::CurlTransport transport_{{.extraCaCertificatesPem = drive_.certificatePem()}};
  net::Client http_{transport_, {.overallLimit = std::chrono::seconds(30)}};
  DriveSettings drives_ = fakeDrives();
  ServedEngine engine_{[this](server& s) { s.connectors = providerConnectors(drives_); },
                       trustingTheFake()};

 private:
  net::CurlStreamTransportSettings trustingTheFake() {
    auto assets = assetTransportSettings();
    assets.extraCaCertificatesPem = drive_.certificatePem();
    return assets;
  }
};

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
  drive_.on("GET", std::string(test_support::kQuarkListPath),
            test_support::quarkJson(test_support::quarkOk(R"({"list":[]})")));
  auto download = drive_.url("/film.mkv", test_support::kQuarkDownloadHost);
  drive_.on("POST", std::string(test_support::kQuarkDownloadPath),
            test_support::quarkJson(
                test_support::quarkOk(R"([{"download_url":")" + download + R"("}])")));
  drive_.on("GET", "/film.mkv",
            Reply(200).body("film").header("Set-Cookie", "b=2; Domain=quark.localhost; Path=/"));
  ASSERT_EQ(connect("quark", "a=1; b=1").status, 200);

  auto resolved = engine_.post("/v1/files/resolve", {{"account_id", "quark"}, {"file_id", "fid"}});
  ASSERT_EQ(resolved.status, 200);
  auto proxied = resolved.json().at("url").as_string();
  auto played =
      engine_.call("GET", std::string(proxied.subview(engine_.baseURL().size())), {bearer()});
  EXPECT_EQ(played.status, 200);
  EXPECT_EQ(played.body, "film");
  EXPECT_EQ(drive_.requests().back().header("Cookie"), "a=1; b=1");

  auto account = engine_.post("/v1/accounts/credential", {{"account_id", "quark"}});
  EXPECT_EQ(account.body, R"({"credential":"a=1; b=2","credential_revision":2})"
                          "\n");
}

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
  EXPECT_EQ(drive_.requests().at(0).target, "/rest/2.0/xpan/nas?access_token=AT&method=uinfo");
}

}  // namespace
}  // namespace nimbrel::testing

// Connect reaching each drive through the engine's own connectors, with the
// drives faked on loopback at their real host layout.
#include <gtest/gtest.h>

#include "nimbrel/connectors.h"
#include "tests/engine/local_server.h"
#include "tests/providers/fake_quark_drive.h"

namespace nimbrel::testing {
namespace {

using test_support::FakeHttpServer;
using test_support::Reply;

// This one name goes into both the Baidu API URL and the fake's extraHostNames; the two uses must
// stay the same.
constexpr std::string_view kBaiduAPIHost = "pan.baidu.localhost";

class DriveConnect : public ::testing::Test {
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

  // The provider's name doubles as the account id, so a test holds at most one account per drive.
  Answer connect(std::string_view provider, std::string_view credential) {
    return engine_.post(
        "/v1/accounts/connect",
        {{"account_id", provider}, {"provider", provider}, {"credential", credential}});
  }

  // Declaration order matters from here on: the transport reads the fake's certificate, the client
  // wraps the transport, fakeDrives() uses the fake and the client, and the engine's setup reads
  // drives_. Destruction runs in reverse, so the engine goes before what it points to.
  FakeHttpServer drive_{
      {.tls = true,
       .extraHostNames = {std::string(test_support::kQuarkAPIHost), std::string(kBaiduAPIHost)}}};
  net::CurlTransport transport_{{.extraCaCertificatesPem = drive_.certificatePem()}};
  net::Client http_{transport_, {.overallLimit = std::chrono::seconds(30)}};
  DriveSettings drives_ = fakeDrives();
  ServedEngine engine_{[this](server& s) { s.connectors = providerConnectors(drives_); }};
};

TEST_F(DriveConnect, QuarkProbeRenewsTheCookieItReports) {
  // The probe's answer overwrites only "b": the cookie "a=1; b=1" sent to connect comes back as
  // "a=1; b=2".
  drive_.on("GET", std::string(test_support::kQuarkListPath),
            test_support::quarkJson(test_support::quarkOk(R"({"list":[]})"))
                .header("Set-Cookie", "b=2; Domain=quark.localhost; Path=/"));
  auto connected = connect("quark", "a=1; b=1");
  EXPECT_EQ(connected.status, 200);
  // The renewal happens within the connect, so it belongs to revision 1 and does not raise it to
  // 2. The body is compared whole, so key order and the final line feed count too.
  EXPECT_EQ(connected.body,
            R"({"credential":"a=1; b=2","credential_revision":1,"name":"夸克网盘","root_id":"0"})"
            "\n");
}

TEST_F(DriveConnect, BaiduLearnsTheUsersName) {
  drive_.on("GET", "/rest/2.0/xpan/nas",
            Reply(200).body(R"({"errno":0,"netdisk_name":"网盘用户","uk":7})"));
  auto connected = connect("baidu", R"({"access_token":"AT","refresh_token":"RT"})");
  EXPECT_EQ(connected.status, 200);
  // The credential is itself JSON carried as a string, hence the escaped quotes inside the answer.
  EXPECT_EQ(
      connected.body,
      R"({"credential":"{\"access_token\":\"AT\",\"refresh_token\":\"RT\"}","credential_revision":1,)"
      R"("name":"网盘用户","root_id":"/"})"
      "\n");
  EXPECT_EQ(drive_.requests().at(0).target, "/rest/2.0/xpan/nas?access_token=AT&method=uinfo");
}

}  // namespace
}  // namespace nimbrel::testing

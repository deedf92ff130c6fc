// The engine binary against a real WebDAV server, as the host drives it:
// connect, credential, listings, resolve both ways, disconnect.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "nimbrel/net/curl_transport.h"
#include "nimbrel/net/json_reader.h"
#include "nimbrel/net/json_writer.h"
#include "tests/engine/engine_process.h"
#include "tests/support/rclone_webdav.h"

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kSecret = "process-secret-0123456789";
constexpr std::string_view kFilm = "film bytes, not many of them";

struct Reply {
  int status = 0;
  boost::json::value json;
};

class EngineWithWebdav : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test_support::TempDir;
    fs::create_directories(folder_->path() / "Movies" / "Extras");
    std::ofstream(folder_->path() / "Movies" / "Film & Co 1.mkv") << kFilm;
    std::ofstream(folder_->path() / "top.txt") << "top";
    webdav_ = new test_support::RcloneWebdav(folder_->path());
  }
  static void TearDownTestSuite() {
    delete webdav_;
    delete folder_;
  }

  void SetUp() override {
    engine_.emplace(Launch{.arguments = {"--watch-parent=false"},
                           .environment = {"TESSARY_CLOUD_SECRET=" + kSecret}});
    auto line = engine_->readLine(10s);
    ASSERT_TRUE(line.has_value());
    baseURL_ =
        "http://127.0.0.1:" + std::to_string(boost::json::parse(*line).at("port").as_int64());
  }
  void TearDown() override {
    engine_->signal(SIGTERM);
    EXPECT_EQ(engine_->wait(10s), 0);
  }

  Reply fetch(net::Request request) {
    auto response = client_.roundTrip(net::Context::background().withTimeout(30s), request);
    EXPECT_TRUE(response.has_value());
    if (!response) return {};
    auto body = net::readPrefix(*response->body, 1 << 20);
    auto parsed = net::parseJson(body.value_or(""), net::TrailingData::whitespaceOnly);
    return {response->status, parsed.value_or(boost::json::value(body.value_or("")))};
  }
  Reply post(std::string_view path, const boost::json::object& body) {
    net::Request request{.method = "POST", .url = baseURL_ + std::string(path)};
    request.headers.add("Authorization", "Bearer " + kSecret);
    request.body = net::toJson(body);
    return fetch(std::move(request));
  }
  Reply connect(std::string password = webdav_->options().password) {
    return post("/v1/accounts/connect", {{"account_id", "dav"},
                                         {"provider", "webdav"},
                                         {"endpoint", webdav_->url("/")},
                                         {"username", webdav_->options().username},
                                         {"password", password}});
  }
  std::vector<std::string> names(const Reply& listing) {
    std::vector<std::string> found;
    for (const auto& entry : listing.json.at("entries").as_array()) {
      found.emplace_back(entry.at("name").as_string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  static inline test_support::TempDir* folder_ = nullptr;
  static inline test_support::RcloneWebdav* webdav_ = nullptr;
  std::optional<EngineProcess> engine_;
  std::string baseURL_;
  net::CurlTransport client_;
};

TEST_F(EngineWithWebdav, ConnectsListsResolvesAndDisconnects) {
  auto connected = connect();
  ASSERT_EQ(connected.status, 200) << connected.json;
  EXPECT_EQ(connected.json, boost::json::parse(R"({"credential":"","credential_revision":1,)"
                                               R"("name":"127.0.0.1","root_id":"/"})"));
  auto credential = post("/v1/accounts/credential", {{"account_id", "dav"}});
  EXPECT_EQ(credential.json, boost::json::parse(R"({"credential":"","credential_revision":1})"));

  auto root = post("/v1/files/list", {{"account_id", "dav"}});
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.json.at("folder_id"), "/");
  EXPECT_EQ(names(root), (std::vector<std::string>{"Movies", "top.txt"}));
  // WebDAV goes by the path, which the engine fills with "/" when it is empty.
  auto movies = post("/v1/files/list",
                     {{"account_id", "dav"}, {"folder_id", "/Movies"}, {"path", "/Movies"}});
  ASSERT_EQ(movies.status, 200);
  EXPECT_EQ(names(movies), (std::vector<std::string>{"Extras", "Film & Co 1.mkv"}));
  auto extras = post("/v1/files/list", {{"account_id", "dav"}, {"path", "/Movies/Extras"}});
  EXPECT_EQ(extras.json.at("entries"), boost::json::array());

  const boost::json::object film = {
      {"account_id", "dav"}, {"file_id", "/Movies/Film & Co 1.mkv"}, {"purpose", "play"}};
  auto proxied = post("/v1/files/resolve", film);
  ASSERT_EQ(proxied.status, 200);
  EXPECT_EQ(proxied.json.at("url").as_string(),
            baseURL_ +
                "/v1/asset?account_id=dav&file_id=%2FMovies%2FFilm+%26+Co+1.mkv&path="
                "&purpose=play");
  EXPECT_EQ(proxied.json.at("headers"),
            boost::json::object({{"Authorization", "Bearer " + kSecret}}));
  EXPECT_EQ(proxied.json.at("thumbnail_available"), false);
  EXPECT_FALSE(proxied.json.as_object().contains("expires_at"));

  auto directBody = film;
  directBody["direct"] = true;
  auto direct = post("/v1/files/resolve", directBody);
  ASSERT_EQ(direct.status, 200);
  net::Request download{.url = std::string(direct.json.at("url").as_string())};
  for (const auto& [name, value] : direct.json.at("headers").as_object()) {
    download.headers.add(std::string(name), std::string(value.as_string()));
  }
  auto bytes = fetch(download);
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.json, boost::json::value(kFilm));

  EXPECT_EQ(post("/v1/accounts/disconnect", {{"account_id", "dav"}}).json,
            boost::json::parse(R"({"disconnected":true})"));
  EXPECT_EQ(post("/v1/files/list", {{"account_id", "dav"}}).status, 404);
  EXPECT_EQ(connect().json.at("credential_revision"), 1);
}

TEST_F(EngineWithWebdav, AWrongPasswordFailsTheConnect) {
  auto refused = connect("wrong");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json.at("code"), "authentication_expired");
  EXPECT_EQ(post("/v1/accounts/credential", {{"account_id", "dav"}}).status, 404);
}

}  // namespace
}  // namespace nimbrel::testing

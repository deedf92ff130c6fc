// The engine binary against a real WebDAV server, as the host drives it:
// connect, credential, listings, resolve both ways, disconnect.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "tests/engine/engine_with_webdav.h"

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kFilm = "film bytes, not many of them";

class EngineWebdav : public EngineWithWebdav {
 protected:
  static void SetUpTestSuite() {
    EngineWithWebdav::SetUpTestSuite([](const fs::path& folder) {
      fs::create_directories(folder / "Movies" / "Extras");
      std::ofstream(folder / "Movies" / "Film & Co 1.mkv") << kFilm;
      std::ofstream(folder / "top.txt") << "top";
    });
  }
  std::vector<std::string> names(const Reply& listing) {
    std::vector<std::string> found;
    for (const auto& entry : listing.json.at("entries").as_array()) {
      found.emplace_back(entry.at("name").as_string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(EngineWebdav, ConnectsListsResolvesAndDisconnects) {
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

TEST_F(EngineWebdav, AWrongPasswordFailsTheConnect) {
  auto refused = connect("wrong");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json.at("code"), "authentication_expired");
  EXPECT_EQ(post("/v1/accounts/credential", {{"account_id", "dav"}}).status, 404);
}

}  // namespace
}  // namespace nimbrel::testing

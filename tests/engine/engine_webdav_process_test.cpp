// The engine binary against a real WebDAV server, as the host drives it:
// connect, credential, listings, resolve both ways, disconnect.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "nimbrel/capacity.h"
#include "tests/engine/engine_with_webdav.h"
#include "tests/support/sockets.h"
#include "tests/support/unique_fd.h"

namespace nimbrel::test_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// This text is not JSON, so fetch() cannot parse it and hands it back as a plain JSON string. That
// is what lets the direct download below be compared with it.
constexpr std::string_view kFilm = "film bytes, not many of them";

// Fills the WebDAV folder once for the suite: a film whose name holds spaces and "&", an empty
// folder, and a small file at the root. The tests share this folder, so they read it and leave it
// as it is.
class EngineWebdav : public EngineWithWebdav {
 protected:
  static void SetUpTestSuite() {
    EngineWithWebdav::SetUpTestSuite([](const fs::path& folder) {
      fs::create_directories(folder / "Movies" / "Extras");
      std::ofstream(folder / "Movies" / "Film & Co 1.mkv") << kFilm;
      std::ofstream(folder / "top.txt") << "top";
    });
  }
  // Sorts the names, so the tests depend on which entries come back and not on the order the
  // server lists them in.
  std::vector<std::string> names(const EngineAnswer& listing) {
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
  // Compares the whole object, so an extra or a missing member fails as well as a wrong value. The
  // account has no stored credential text here, yet its revision still starts at 1.
  EXPECT_EQ(connected.json, boost::json::parse(R"({"credential":"","credential_revision":1,)"
                                               R"("name":"127.0.0.1","root_id":"/"})"));
  auto credential = post("/v1/accounts/credential", {{"account_id", "dav"}});
  EXPECT_EQ(credential.json, boost::json::parse(R"({"credential":"","credential_revision":1})"));

  // Neither folder_id nor path is sent; the answer must still name "/" as the folder.
  auto root = post("/v1/files/list", {{"account_id", "dav"}});
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.json.at("folder_id"), "/");
  EXPECT_EQ(names(root), (std::vector<std::string>{"Movies", "top.txt"}));
  // WebDAV goes by the path, which the engine fills with "/" when it is empty.
  auto movies = post("/v1/files/list",
                     {{"account_id", "dav"}, {"folder_id", "/Movies"}, {"path", "/Movies"}});
  ASSERT_EQ(movies.status, 200);
  EXPECT_EQ(names(movies), (std::vector<std::string>{"Extras", "Film & Co 1.mkv"}));
  // An empty folder has to answer with an empty array rather than leave the member out.
  auto extras = post("/v1/files/list", {{"account_id", "dav"}, {"path", "/Movies/Extras"}});
  EXPECT_EQ(extras.json.at("entries"), boost::json::array());

  const boost::json::object film = {
      {"account_id", "dav"}, {"file_id", "/Movies/Film & Co 1.mkv"}, {"purpose", "play"}};
  auto proxied = post("/v1/files/resolve", film);
  ASSERT_EQ(proxied.status, 200);
  // The URL points back at the engine, with its query form-encoded: "/" becomes %2F, a space
  // becomes "+" and "&" becomes %26, so "Film & Co 1.mkv" reads Film+%26+Co+1.mkv. The request had
  // no path, and the parameter is still there, empty.
  EXPECT_EQ(proxied.json.at("url").as_string(),
            baseURL_ +
                "/v1/asset?account_id=dav&file_id=%2FMovies%2FFilm+%26+Co+1.mkv&path="
                "&purpose=play");
  // The proxied URL is served by the engine itself, so the header that goes with it is the
  // engine's own bearer.
  EXPECT_EQ(proxied.json.at("headers"),
            boost::json::object({{"Authorization", "Bearer " + kSecret}}));
  EXPECT_EQ(proxied.json.at("thumbnail_available"), false);
  EXPECT_FALSE(proxied.json.as_object().contains("expires_at"));

  auto directBody = film;
  directBody["direct"] = true;
  auto direct = post("/v1/files/resolve", directBody);
  ASSERT_EQ(direct.status, 200);
  // Follows the direct link with just the headers the answer names. fetch() adds no bearer of its
  // own, unlike post(), so the link and its headers must be enough to read the file.
  net::Request download{.url = std::string(direct.json.at("url").as_string())};
  for (const auto& [name, value] : direct.json.at("headers").as_object()) {
    download.headers.add(std::string(name), std::string(value.as_string()));
  }
  auto bytes = fetch(download);
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.json, boost::json::value(kFilm));

  EXPECT_EQ(post("/v1/accounts/disconnect", {{"account_id", "dav"}}).json,
            boost::json::parse(R"({"disconnected":true})"));
  // After the disconnect the account is unknown, hence 404. Connecting it again starts its
  // revision over at 1 instead of counting on.
  EXPECT_EQ(post("/v1/files/list", {{"account_id", "dav"}}).status, 404);
  EXPECT_EQ(connect().json.at("credential_revision"), 1);
}

TEST_F(EngineWebdav, AWrongPasswordFailsTheConnect) {
  auto refused = connect("wrong");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json.at("code"), "authentication_expired");
  // A refused connect must leave no account behind, so asking for its credential finds nothing.
  EXPECT_EQ(post("/v1/accounts/credential", {{"account_id", "dav"}}).status, 404);
}

// A player that asks for the big file and, once the answer's head has come,
// reads nothing more: its stream stays open, held back by the player.
class HeldPlayer {
 public:
  // Sends the request; the answer is read by readHead().
  HeldPlayer(std::uint16_t port, const std::string& target) : fd_(test_support::tcpSocket()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return;
    }
    auto request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                   kSecret + "\r\n\r\n";
    sent_ = ::send(fd_.get(), request.data(), request.size(), test_support::kSendFlags) ==
            static_cast<ssize_t>(request.size());
  }

  // Waits for the answer's head, 10 s at most.
  void readHead() {
    if (!sent_) return;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (received_.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd polled{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&polled, 1, static_cast<int>(left.count())) <= 0) return;
      char piece[4096];
      auto got = ::recv(fd_.get(), piece, sizeof piece, 0);
      if (got <= 0) return;
      received_.append(piece, static_cast<std::size_t>(got));
    }
    status_ = std::atoi(received_.c_str() + std::string_view("HTTP/1.1 ").size());
  }

  // The status of the answer, 0 when none came.
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] const std::string& received() const { return received_; }

 private:
  test_support::UniqueFd fd_;
  bool sent_ = false;
  std::string received_;
  int status_ = 0;
};

// The engine under a limit on open descriptors: every player is answered,
// streams up to the cap the limit allows and the rest with 503 at once, and
// the control endpoints keep answering. A GUI application's children start
// with a soft limit of 256 on macOS, where the hard limit is often infinite
// (and the kernel refuses a soft limit above OPEN_MAX).
class EngineUnderADescriptorLimit : public EngineWithWebdav,
                                    public ::testing::WithParamInterface<rlimit> {
 protected:
  static void SetUpTestSuite() {
    EngineWithWebdav::SetUpTestSuite([](const fs::path& folder) {
      std::ofstream(folder / "big.bin").close();
      // Gives the file 64 MiB without writing that much data. A player that stops after the head
      // leaves nearly all of it unsent, so its stream cannot run to its end.
      fs::resize_file(folder / "big.bin", std::uintmax_t{64} << 20);
    });
  }

  void SetUp() override {
    // Only a hard limit no higher than the test's own can be given to the engine.
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    // RLIM_INFINITY compares above a finite limit, so the infinite case is skipped where the
    // test's own hard limit is finite. The skip returns before the base SetUp, and engine_ stays
    // empty for TearDown.
    if (own.rlim_max < GetParam().rlim_max) {
      GTEST_SKIP() << "this process's hard limit on descriptors, " << own.rlim_max
                   << ", is below the engine's in this case";
    }
    EngineWithWebdav::SetUp();
  }

  // The base SetUp calls this to start the engine. Building on the base launch keeps its arguments
  // and the secret in the environment, without which the bearer would not match.
  [[nodiscard]] Launch engineLaunch() const override {
    auto launch = EngineWithWebdav::engineLaunch();
    launch.descriptorLimit = GetParam();
    return launch;
  }

  // Eighty players hold the big file, arriving one after another or all at
  // once: every one is answered, streams up to the cap the limit allows and
  // the rest with 503 at once, and the control endpoints keep answering.
  void expectEveryPlayerAnswered(bool atOnce) {
    ASSERT_EQ(connect().status, 200);
    // The engine raises its soft limit to the hard one.
    auto streams = std::min<std::size_t>(capacityFor(GetParam().rlim_max).streams, kPlayers);
    auto port = static_cast<std::uint16_t>(std::stoi(baseURL_.substr(baseURL_.rfind(':') + 1)));
    const std::string target =
        "/v1/asset?account_id=dav&file_id=%2Fbig.bin&path=%2Fbig.bin&purpose=";
    std::vector<std::unique_ptr<HeldPlayer>> players;
    for (std::size_t i = 0; i < kPlayers; ++i) {
      players.emplace_back(std::make_unique<HeldPlayer>(port, target));
      if (!atOnce) players.back()->readHead();
    }
    std::size_t streaming = 0, refused = 0;
    for (auto& player : players) {
      if (atOnce) player->readHead();
      SCOPED_TRACE(player->received());
      if (player->status() == 200) ++streaming;
      if (player->status() == 503) {
        ++refused;
        EXPECT_NE(player->received().find("X-Tessary-Error: provider_unavailable"),
                  std::string::npos);
      }
    }
    EXPECT_EQ(streaming, streams);
    EXPECT_EQ(refused, kPlayers - streams);
    EXPECT_EQ(post("/v1/files/list", {{"account_id", "dav"}}).status, 200);
    EXPECT_EQ(post("/v1/accounts/credential", {{"account_id", "dav"}}).status, 200);
  }

  static constexpr std::size_t kPlayers = 80;
};

TEST_P(EngineUnderADescriptorLimit, AnswersEveryPlayerAndKeepsRoomForControl) {
  expectEveryPlayerAnswered(false);
}

// Past the connection cap too: none is closed unanswered or left waiting.
TEST_P(EngineUnderADescriptorLimit, AnswersEveryPlayerOfABurst) {
  expectEveryPlayerAnswered(true);
}

INSTANTIATE_TEST_SUITE_P(Limits, EngineUnderADescriptorLimit,
                         ::testing::Values(rlimit{256, 256}, rlimit{256, 4096},
                                           rlimit{256, RLIM_INFINITY}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, and the
                           // infinite limit would print as a long number, so it is spelled out:
                           // soft256hardInfinite next to soft256hard4096.
                           auto hard = info.param.rlim_max == RLIM_INFINITY
                                           ? std::string("Infinite")
                                           : std::to_string(info.param.rlim_max);
                           return "soft" + std::to_string(info.param.rlim_cur) + "hard" + hard;
                         });

}  // namespace
}  // namespace nimbrel::test_support

// The engine binary with a real WebDAV server (rclone) over a folder the test
// suite fills, and the host's side of the HTTP API: JSON posts with the
// bearer, a connect of the account "dav".
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "nimbrel/net/curl_transport.h"
#include "nimbrel/net/json_reader.h"
#include "nimbrel/net/json_writer.h"
#include "tests/engine/engine_process.h"
#include "tests/support/rclone_webdav.h"
#include "tests/support/temp_dir.h"

namespace nimbrel::test_support {

inline const std::string kSecret = "process-secret-0123456789";

struct EngineAnswer {
  int status = 0;
  boost::json::value json;
};

// One WebDAV server per suite, one engine per test.
class EngineWithWebdav : public ::testing::Test {
 protected:
  // Suites call this from their own SetUpTestSuite with what the folder holds.
  static void SetUpTestSuite(const std::function<void(const std::filesystem::path&)>& fill) {
    folder_ = new test_support::TempDir;
    fill(folder_->path());
    webdav_ = new test_support::RcloneWebdav(folder_->path());
  }
  static void TearDownTestSuite() {
    delete webdav_;
    delete folder_;
  }

  // How the engine of each test starts.
  [[nodiscard]] virtual Launch engineLaunch() const {
    return {.arguments = {"--watch-parent=false"},
            .environment = {"TESSARY_CLOUD_SECRET=" + kSecret}};
  }

  void SetUp() override {
    using namespace std::chrono_literals;
    engine_.emplace(engineLaunch());
    auto line = engine_->readLine(10s);
    ASSERT_TRUE(line.has_value());
    baseURL_ =
        "http://127.0.0.1:" + std::to_string(boost::json::parse(*line).at("port").as_int64());
  }
  void TearDown() override {
    using namespace std::chrono_literals;
    if (!engine_) return;  // the test was skipped before its engine started
    engine_->signal(SIGTERM);
    EXPECT_EQ(engine_->wait(10s), 0);
  }

  EngineAnswer fetch(const net::Request& request) {
    using namespace std::chrono_literals;
    auto response = client_.roundTrip(net::Context::background().withTimeout(30s), request);
    EXPECT_TRUE(response.has_value());
    if (!response) return {};
    auto body = net::readPrefix(*response->body, 1 << 20);
    auto parsed = net::parseJson(body.value_or(""), net::TrailingData::whitespaceOnly);
    return {response->status, parsed.value_or(boost::json::value(body.value_or("")))};
  }
  EngineAnswer post(std::string_view path, const boost::json::object& body) {
    net::Request request{.method = "POST", .url = baseURL_ + std::string(path)};
    request.headers.add("Authorization", "Bearer " + kSecret);
    request.body = net::toJson(body);
    return fetch(request);
  }
  EngineAnswer connect(std::string password = webdav_->options().password) {
    return post("/v1/accounts/connect", {{"account_id", "dav"},
                                         {"provider", "webdav"},
                                         {"endpoint", webdav_->url("/")},
                                         {"username", webdav_->options().username},
                                         {"password", password}});
  }
  [[nodiscard]] static const test_support::TempDir& folder() { return *folder_; }

  static inline test_support::TempDir* folder_ = nullptr;
  static inline test_support::RcloneWebdav* webdav_ = nullptr;
  std::optional<EngineProcess> engine_;
  std::string baseURL_;
  net::CurlTransport client_;
};

}  // namespace nimbrel::test_support

// The asset proxy served in process over a scripted drive whose links point
// at a scripted download host, and a player that reads its answers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "nimbrel/net/curl_transport.h"
#include "nimbrel/net/url_text.h"
#include "tests/engine/drive_fixture.h"
#include "tests/net/body_reading.h"
#include "tests/support/fake_http_server.h"

namespace nimbrel::test_support {

inline std::string proxyTarget(std::string_view fileID, std::string_view account = "acc") {
  auto path = "/films/" + std::string(fileID);
  const std::array<std::pair<std::string_view, std::string_view>, 4> query = {
      {{"account_id", account}, {"file_id", fileID}, {"path", path}, {"purpose", "play"}}};
  return "/v1/asset?" + net::formQuery(query);
}

// What a player got: the status and the bytes, and whether the body ended
// as a whole one or was cut off.
struct Played {
  int status = 0;
  std::string body;
  bool whole = false;
};

class AssetEngineTest : public DriveEngineTest {
 protected:
  explicit AssetEngineTest(EngineOptions options = {}) : DriveEngineTest(std::move(options)) {}

  // Connects "acc" under `provider` (the scripted drive answers for every
  // name) with links to /files/<file id> on the download host.
  void connectAccount(const std::string& provider = "scripted") {
    ASSERT_EQ(connect("acc", "c1", provider).status, 200);
    linkTo([this](const std::string& fileID) { return download_.url("/files/" + fileID); });
  }

  void SetUp() override { connectAccount(); }

  // From now on a file resolves to the URL `where` gives, with the drive's
  // own authorization as the link's header.
  void linkTo(std::function<std::string(const std::string&)> where) {
    drive_.onResolve([where = std::move(where)](const net::Context&, const std::string& fileID,
                                                const std::string&) {
      return providers::Link{where(fileID), {{"Authorization", "Basic ZHJpdmU="}}, std::nullopt};
    });
  }

  Answer play(std::string_view fileID, std::vector<net::Headers::Field> headers = {},
              std::string method = "GET") {
    headers.push_back(bearer());
    return engine_.call(std::move(method), proxyTarget(fileID), headers);
  }

  // A player that reads the answer itself, to stop or go half-way.
  net::Result<net::Response> open(std::string_view fileID, const net::Context& ctx,
                                  const std::vector<net::Headers::Field>& headers = {}) {
    auto request = net::get(engine_.baseURL() + proxyTarget(fileID));
    request.headers.add(bearer().first, bearer().second);
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    return player_.roundTrip(ctx, request);
  }

  // The whole answer as far as it goes, cut off or not.
  Played readToTheEnd(std::string_view fileID,
                      const std::vector<net::Headers::Field>& headers = {}) {
    auto response = open(fileID, net::Context::background(), headers);
    if (!response) return {};
    Played played{response->status};
    char piece[64 * 1024];
    for (;;) {
      auto got = response->body->read(piece, sizeof piece);
      if (!got) break;
      if (*got == 0) {
        played.whole = true;
        break;
      }
      played.body.append(piece, *got);
    }
    return played;
  }

  boost::json::object traffic() { return post("/v1/traffic", {}).json().as_object(); }

  // "active_streams" drops once the handler has left its copy; the player
  // may see its answer end a moment before that.
  bool noActiveStreams() {
    using namespace std::chrono_literals;
    for (auto end = net::Clock::now() + 10s; net::Clock::now() < end;) {
      if (traffic().at("active_streams").as_int64() == 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // What players' requests reached the drive: the proxy's own spare
  // connections, opened ahead of a seek, ask for the first byte alone.
  std::vector<RecordedRequest> playerRequests() const {
    auto requests = download_.requests();
    std::erase_if(requests, [](const RecordedRequest& request) {
      return request.header("Range") == "bytes=0-0";
    });
    return requests;
  }

  FakeHttpServer download_;
  net::CurlTransport player_;
};

}  // namespace nimbrel::test_support

// An engine served in process whose drives are scripted: the connectors
// "scripted", "quark" and "baidu" all make clients of one ScriptedDrive, so
// a test can connect under a drive's name for what the engine decides by it.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "tests/engine/local_server.h"
#include "tests/engine/scripted_drive.h"

namespace nimbrel::test_support {

// Whether `count` requests queue for the account's lock within ten seconds.
inline bool waitUntilQueued(account& a, std::size_t count) {
  for (auto end = net::Clock::now() + std::chrono::seconds(10); net::Clock::now() < end;) {
    if (a.mu.waitingForTesting() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// What a suite may change of the engine before it serves.
struct EngineOptions {
  net::CurlStreamTransportSettings assets = assetTransportSettings();
  std::size_t maxStreams = kFullCapacity.streams;
  RequestDeadlines deadlines;
  StreamPolicy streams;
};

class DriveEngineTest : public ::testing::Test {
 protected:
  explicit DriveEngineTest(EngineOptions options = {})
      : engine_(
            [this, deadlines = options.deadlines, streams = options.streams](server& s) {
              s.connectors = {{"scripted", drive_.connector()},
                              {"quark", drive_.connector()},
                              {"baidu", drive_.connector()}};
              s.deadlines = deadlines;
              s.assets.policy = streams;
            },
            std::move(options.assets), options.maxStreams) {}

  Answer post(const std::string& path, const boost::json::object& body,
              const net::Context& ctx = net::Context::background()) {
    return engine_.post(path, body, ctx);
  }
  Answer connect(const std::string& id, const std::string& credential = "c1",
                 const std::string& provider = "scripted") {
    return post("/v1/accounts/connect",
                {{"account_id", id}, {"provider", provider}, {"credential", credential}});
  }
  // POST `path` naming only the account.
  Answer onAccount(const std::string& path, const std::string& id) {
    return post(path, {{"account_id", id}});
  }

  ScriptedDrive drive_;
  ServedEngine engine_;
};

}  // namespace nimbrel::test_support

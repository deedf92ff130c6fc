// An engine served in process whose drives are scripted: the connectors
// "scripted" and "quark" both make clients of one ScriptedDrive.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "tests/engine/local_server.h"
#include "tests/engine/scripted_drive.h"

namespace nimbrel::testing {

class DriveEngineTest : public ::testing::Test {
 protected:
  // `assets` are the asset proxy's transport settings, `maxStreams` its cap.
  explicit DriveEngineTest(net::CurlStreamTransportSettings assets = assetTransportSettings(),
                           std::size_t maxStreams = kFullCapacity.streams)
      : engine_(
            [this](server& s) {
              s.connectors = {{"scripted", drive_.connector()}, {"quark", drive_.connector()}};
            },
            std::move(assets), maxStreams) {}

  Answer post(std::string path, const boost::json::object& body,
              const net::Context& ctx = net::Context::background()) {
    return engine_.post(std::move(path), body, ctx);
  }
  Answer connect(const std::string& id, const std::string& credential = "c1",
                 const std::string& provider = "scripted") {
    return post("/v1/accounts/connect",
                {{"account_id", id}, {"provider", provider}, {"credential", credential}});
  }
  // POST `path` naming only the account.
  Answer onAccount(std::string path, const std::string& id) {
    return post(std::move(path), {{"account_id", id}});
  }

  ScriptedDrive drive_;
  ServedEngine engine_;
};

}  // namespace nimbrel::testing

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "nimbrel/net/curl_transport.h"
#include "nimbrel/net/tcp_listener.h"
#include "tests/engine/engine_process.h"

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "0123456789abcdef";  // exactly the 16 bytes required
const std::string kSecretEntry = "TESSARY_CLOUD_SECRET=" + kSecret;

Launch engine(std::vector<std::string> arguments,
              std::vector<std::string> environment = {kSecretEntry}) {
  return Launch{.arguments = std::move(arguments), .environment = std::move(environment)};
}

Launch withSecret(const std::string& secret, std::vector<std::string> arguments = {}) {
  return engine(std::move(arguments), {"TESSARY_CLOUD_SECRET=" + secret});
}

// The port from the announcement line, which must be exactly {"port":N}.
std::optional<int> announcedPort(EngineProcess& process) {
  auto line = process.readLine(10s);
  if (!line || !line->starts_with("{\"port\":") || !line->ends_with("}")) return std::nullopt;
  return std::stoi(line->substr(8));
}

int healthStatus(int port, const std::string& secret, std::string origin = "") {
  net::CurlTransport client;
  net::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  request.headers.add("Authorization", "Bearer " + secret);
  if (!origin.empty()) request.headers.add("Origin", origin);
  auto response = client.roundTrip(net::Context::background(), request);
  return response ? response->status : -1;
}

TEST(EngineProcess, RefusesBadConfigurationWithoutOutput) {
  const std::pair<std::string, Launch> cases[] = {
      {"secret unset", engine({}, {})},
      {"secret empty", engine({}, {"TESSARY_CLOUD_SECRET="})},
      {"secret of 15 bytes", engine({}, {"TESSARY_CLOUD_SECRET=" + kSecret.substr(1)})},
      // No client could present these in its Authorization header.
      {"secret with a leading space", withSecret(" " + kSecret)},
      {"secret with a trailing space", withSecret(kSecret + " ")},
      {"secret with a leading tab", withSecret("\t" + kSecret)},
      {"secret with a trailing tab", withSecret(kSecret + "\t")},
      {"secret with a line feed", withSecret(kSecret + "\nmore")},
      {"secret with a carriage return", withSecret(kSecret + "\rmore")},
      {"secret with an escape", withSecret(kSecret + "\x1b[0m")},
      {"secret with a delete", withSecret(kSecret + "\x7f")},
      {"port 65536", engine({"-port", "65536"})},
      {"port -1", engine({"--port=-1"})},
  };
  for (const auto& [name, launch] : cases) {
    SCOPED_TRACE(name);
    EngineProcess process(launch);
    EXPECT_EQ(process.wait(10s), 2);
    EXPECT_EQ(process.errors(), "Nimbrel configuration is invalid.\n");
    EXPECT_EQ(process.output(), "");
  }
}

// Whatever else a secret holds, a client presents it and is let in.
TEST(EngineProcess, AcceptsEverySecretAHeaderCanCarry) {
  const std::string accepted[] = {
      kSecret,
      "two words, inside 0123",
      "a\ttab inside 0123456",
      "密钥-0123456789",  // UTF-8 bytes
      "\"quoted\" =+/~!@#$%^&*()",
  };
  for (const auto& secret : accepted) {
    SCOPED_TRACE(secret);
    EngineProcess process(withSecret(secret, {"--watch-parent=false"}));
    auto port = announcedPort(process);
    ASSERT_TRUE(port.has_value()) << process.errors();
    EXPECT_EQ(healthStatus(*port, secret), 200);
    EXPECT_EQ(healthStatus(*port, secret + "x"), 401);
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(10s), 0);
  }
}

TEST(EngineProcess, PortInUseIsRefused) {
  auto taken = net::TcpListener::open("127.0.0.1", 0);
  ASSERT_TRUE(taken.has_value());
  EngineProcess process(engine({"-port", std::to_string(taken->port())}));
  EXPECT_EQ(process.wait(10s), 2);
  EXPECT_EQ(process.errors(), "Nimbrel cannot open its local port.\n");
  EXPECT_EQ(process.output(), "");
}

TEST(EngineProcess, MalformedCommandLinesAndHelp) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"-bogus"}, 2}, {{"--port=abc"}, 2}, {{"-port"}, 2}, {{"--watch-parent=maybe"}, 2},
      {{"-h"}, 0},     {{"--help"}, 0},
  };
  for (const auto& [arguments, status] : cases) {
    SCOPED_TRACE(arguments[0]);
    EngineProcess process(engine(arguments));
    EXPECT_EQ(process.wait(10s), status);
    EXPECT_NE(process.errors().find("Usage of nimbrel"), std::string::npos);
    EXPECT_NE(process.errors().find("loopback listening port (0 selects a free port)"),
              std::string::npos);
    EXPECT_EQ(process.output(), "");
  }
}

TEST(EngineProcess, AnnouncesTheChosenPortServesAndStopsOnSignals) {
  for (int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stopSignal);
    EngineProcess process(engine({"--watch-parent=false"}));
    auto port = announcedPort(process);
    ASSERT_TRUE(port.has_value()) << process.output();
    EXPECT_GT(*port, 0);
    EXPECT_EQ(healthStatus(*port, kSecret, "http://127.0.0.1:" + std::to_string(*port)), 200);

    std::ifstream environment("/proc/" + std::to_string(process.pid()) + "/environ");
    std::stringstream contents;
    contents << environment.rdbuf();
    EXPECT_EQ(contents.str().find("TESSARY_CLOUD_SECRET"), std::string::npos);
    EXPECT_EQ(contents.str().find(kSecret), std::string::npos);

    process.signal(stopSignal);
    EXPECT_EQ(process.wait(10s), 0);
    EXPECT_EQ(process.output(), "{\"port\":" + std::to_string(*port) + "}\n");
    EXPECT_EQ(process.errors(), "");
  }
}

TEST(EngineProcess, SignalsDuringTheStopStillEndInStatusZero) {
  EngineProcess process(engine({"--watch-parent=false"}));
  ASSERT_TRUE(announcedPort(process).has_value());
  // Signals keep coming while the engine stops and tears itself down.
  std::optional<int> status;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !status && std::chrono::steady_clock::now() < until;) {
    process.signal(SIGTERM);
    status = process.wait(1ms);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(process.errors(), "");
}

TEST(EngineProcess, TakesTheHighestPort) {
  EngineProcess process(engine({"-port", "65535", "-watch-parent=0"}));
  auto port = announcedPort(process);
  ASSERT_TRUE(port.has_value()) << process.errors();
  EXPECT_EQ(*port, 65535);
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(10s), 0);
}

TEST(EngineProcess, StopsWhenItsParentGoesAway) {
  Launch launch = engine({});
  launch.parent = Launch::Parent::leavesAfterStart;
  EngineProcess process(launch);
  ASSERT_TRUE(announcedPort(process).has_value());
  process.leaveParent();
  EXPECT_EQ(process.wait(10s), 0);
  EXPECT_EQ(process.errors(), "");
}

TEST(EngineProcess, KeepsRunningWithoutParentWatch) {
  Launch launch = engine({"--watch-parent=false"});
  launch.parent = Launch::Parent::leavesAfterStart;
  EngineProcess process(launch);
  ASSERT_TRUE(announcedPort(process).has_value());
  process.leaveParent();
  // The watch ticks once a second: after a few ticks it would have stopped.
  EXPECT_FALSE(process.wait(2500ms).has_value());
  EXPECT_TRUE(process.alive());
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(10s), 0);
}

TEST(EngineProcess, StopsAtTheFirstTickWhenStartedUnderInit) {
  Launch launch = engine({});
  launch.parent = Launch::Parent::goneBeforeStart;
  EngineProcess process(launch);
  if (!process.startedUnderInit()) GTEST_SKIP() << "orphans are not re-parented to process 1 here";
  ASSERT_TRUE(announcedPort(process).has_value());
  EXPECT_TRUE(process.outputEnds(10s));
}

}  // namespace
}  // namespace nimbrel::testing

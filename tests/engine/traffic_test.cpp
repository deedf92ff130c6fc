/*
 * Tests byte counting by local day, a reader that counts what passes through it, and the endpoint
 * that reports the counters. The first two drive a stats object whose clock is a function passed
 * in. The last records straight into a served engine's counters and expects the HTTP answers to
 * show the same figures.
 */
#include "nimbrel/traffic.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "tests/engine/local_server.h"
#include "tests/engine/time_zone.h"

namespace nimbrel::test_support {
namespace {

using std::chrono::system_clock;

// The instant of a local wall time, in whatever zone the process runs in.
system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value leaves it to mktime to work out whether daylight saving time applies.
  local.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&local));
}

TEST(TrafficStats, CountsEachChunkUnderTheLocalDateItWasReadOn) {
  for (const char* zone : kZonesToTry) {
    SCOPED_TRACE(zone);
    ScopedTimeZone local(zone);
    // Computed after the zone is set, because mktime reads it. In the +09 zone this is 14:59:59
    // UTC, so counting by UTC date would put both chunks under 2024-03-09.
    auto now = localTime(2024, 3, 9, 23, 59, 59);
    // The clock refers to now itself, so advancing now below moves it past local midnight.
    trafficStats stats("session", [&] { return now; });
    stats.record(100);
    stats.record(0);
    stats.record(-5);
    now += std::chrono::seconds(1);
    stats.record(50);

    auto counted = stats.snapshot();
    EXPECT_EQ(counted.received, 150);
    EXPECT_EQ(counted.days,
              (std::map<std::string, std::int64_t>{{"2024-03-09", 100}, {"2024-03-10", 50}}));
  }
}

// Hands out its text in pieces of at most three bytes, then fails if told to.
class PiecedBody final : public net::Body {
 public:
  PiecedBody(std::string text, bool failAtEnd) : text_(std::move(text)), failAtEnd_(failAtEnd) {}
  net::Result<std::size_t> read(char* buffer, std::size_t size) override {
    // The failure comes only after the whole text was handed out; without it the read returns 0.
    if (offset_ == text_.size() && failAtEnd_) {
      return std::unexpected(net::Failure{net::FailureKind::network, "reset"});
    }
    auto n = std::min({size, std::size_t{3}, text_.size() - offset_});
    text_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::string text_;
  bool failAtEnd_;
  std::size_t offset_ = 0;
};

TEST(TrafficReader, CountsWhatItReadsAndPassesEverythingOn) {
  trafficStats stats("session", [] { return system_clock::now(); });
  for (bool failAtEnd : {false, true}) {
    SCOPED_TRACE(failAtEnd);
    PiecedBody body("0123456789", failAtEnd);
    trafficReader reader(body, stats);
    // The stats outlive the round: the second starts at 10 bytes, so only the difference is fixed.
    auto before = stats.snapshot().received;
    auto all = net::readPrefix(reader, 1024);
    EXPECT_EQ(all.has_value(), !failAtEnd);
    EXPECT_EQ(stats.snapshot().received - before, 10);
    reader.close();
    EXPECT_TRUE(body.closed);
  }
}

TEST(Traffic, TheEndpointAnswersOneSnapshotAndResetsNothing) {
  ServedEngine engine;
  const std::regex fresh(
      R"(\{"active_streams":0,"received_by_day":\{\},"received_bytes":0,"session_id":"[0-9a-f]{32}"\}\n)");
  auto first = engine.call("GET", "/v1/traffic", {bearer()});
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(std::regex_match(first.body, fresh)) << first.body;
  auto session = first.json().at("session_id");
  EXPECT_NE(ServedEngine().call("GET", "/v1/traffic", {bearer()}).json().at("session_id"), session);

  auto& stats = engine.state().traffic;
  stats.begin();
  stats.record(7);
  for (std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    auto answer = engine.call(method, "/v1/traffic", {bearer()}, "{\"ignored\":true}");
    EXPECT_EQ(answer.status, 200);
    auto counters = answer.json().as_object();
    EXPECT_EQ(counters.at("session_id"), session);
    EXPECT_EQ(counters.at("received_bytes"), 7);
    EXPECT_EQ(counters.at("active_streams"), 1);
    // Only the number of days is checked, as the date depends on when the test runs.
    EXPECT_EQ(counters.at("received_by_day").as_object().size(), 1u);
  }
  stats.end();
  EXPECT_EQ(engine.call("GET", "/v1/traffic", {bearer()}).json().at("active_streams"), 0);

  // Method names are case-sensitive, so "get" is refused although "GET" is answered.
  for (std::string method : {"HEAD", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    auto refused = engine.call(method, "/v1/traffic", {bearer()});
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.headers.get("X-Tessary-Error"), "invalid_request");
  }
}

}  // namespace
}  // namespace nimbrel::test_support

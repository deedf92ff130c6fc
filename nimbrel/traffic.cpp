/*
 * Counts the bytes that pass through a wrapped body and reports them as JSON. A reader hands each
 * successful read or relayed piece to the shared counters, which add it to a total and to the
 * local date's sum. Every access to the changing counters takes one mutex, and reports work on a
 * copy made under it.
 */
#include "nimbrel/traffic.h"

#include <sys/random.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "nimbrel/envelope.h"

namespace nimbrel {

namespace {

std::string randomSession() {
  std::array<unsigned char, 16> bytes{};
  // A system without a secure random source is not one to run on.
  if (getentropy(bytes.data(), bytes.size()) != 0) std::abort();
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string session;
  for (auto byte : bytes) {
    // The high half goes first and each byte gives two digits, so 0x0A becomes "0a" and 16 bytes
    // give 32 characters.
    session += kDigits[byte >> 4];
    session += kDigits[byte & 0xF];
  }
  return session;
}

// The local calendar date of `instant` as YYYY-MM-DD.
std::string localDay(std::chrono::system_clock::time_point instant) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  localtime_r(&seconds, &local);
  char day[40];  // room for any int the fields could hold
  // tm_year counts from 1900 and tm_mon from 0: 5 March 2024 is held as 124, 2, 5 and printed as
  // 2024-03-05.
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return day;
}

}  // namespace

trafficStats::trafficStats(std::string session, WallClock now)
    : session_(std::move(session)), now_(std::move(now)) {}

trafficStats newTrafficStats() {
  return trafficStats(randomSession(), [] { return std::chrono::system_clock::now(); });
}

void trafficStats::record(std::int64_t n) {
  if (n <= 0) return;
  // The date is worked out before locking, so the clock and the time zone conversion never hold up
  // other threads.
  auto day = localDay(now_());
  net::MutexLock guard(mu_);
  // Both sums change under one lock, so in a snapshot the days add up to the total.
  received_ += n;
  days_[std::move(day)] += n;
}

void trafficStats::begin() {
  net::MutexLock guard(mu_);
  ++active_;
}

void trafficStats::end() {
  net::MutexLock guard(mu_);
  --active_;
}

trafficStats::Snapshot trafficStats::snapshot() const {
  net::MutexLock guard(mu_);
  return {session_, received_, active_, days_};
}

net::Result<std::size_t> trafficReader::read(char* buffer, std::size_t size) {
  auto count = body_.read(buffer, size);
  // A failed read counts nothing, and the zero of an ended body is dropped by record().
  if (count) stats_.record(static_cast<std::int64_t>(*count));
  return count;
}

net::Result<void> trafficReader::relay(const Sink& sink) {
  return body_.relay([&](std::string_view piece) {
    stats_.record(static_cast<std::int64_t>(piece.size()));
    return sink(piece);
  });
}

void traffic(const trafficStats& stats, net::ServerRequest& request,
             net::ResponseWriter& response) {
  if (request.method() != "GET" && request.method() != "POST") {
    return writeError(response, 405, providers::ErrInvalidRequest);
  }
  auto counters = stats.snapshot();
  boost::json::object days;
  for (const auto& [day, bytes] : counters.days) days[day] = bytes;
  writeJSON(response, 200,
            boost::json::object{{"session_id", counters.session},
                                {"received_bytes", counters.received},
                                {"received_by_day", std::move(days)},
                                {"active_streams", counters.active}});
}

}  // namespace nimbrel

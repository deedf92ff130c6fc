// Counters of the media bytes the asset proxy fetches from the drives: in
// total, per local calendar day, and the bodies being streamed right now.
// They live in memory and start at zero with every engine run, which a
// random session id tells apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "nimbrel/net/http_message.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/net/mutex.h"

namespace nimbrel {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class trafficStats {
 public:
  // `now` dates the bytes counted, in the process's local time zone.
  trafficStats(std::string session, WallClock now);
  trafficStats(const trafficStats&) = delete;
  trafficStats& operator=(const trafficStats&) = delete;

  // Counts n bytes under today's date; nothing for n of zero or less.
  void record(std::int64_t n);
  // A body copy to a client starts or ends.
  void begin();
  void end();

  struct Snapshot {
    std::string session;
    std::int64_t received = 0;
    std::int64_t active = 0;
    std::map<std::string, std::int64_t> days;  // by local date, YYYY-MM-DD
  };
  // All counters as of one moment.
  [[nodiscard]] Snapshot snapshot() const;

 private:
  const std::string session_;
  const WallClock now_;

  mutable net::Mutex mu_;  // a leaf lock
  std::int64_t received_ GUARDED_BY(mu_) = 0;
  std::int64_t active_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::int64_t> days_ GUARDED_BY(mu_);
};

// Counters with a session id of 32 lower-case hex digits drawn from the
// system's secure random source, counting by the system clock.
[[nodiscard]] trafficStats newTrafficStats();

// A body that counts what it reads into the counters before passing it on,
// so bytes that never reach a departed client are counted too. It owns
// neither the body nor the counters; both must outlive it. Closing it closes
// the body.
class trafficReader final : public net::Body {
 public:
  trafficReader(net::Body& body, trafficStats& stats) : body_(body), stats_(stats) {}

  [[nodiscard]] net::Result<std::size_t> read(char* buffer, std::size_t size) override;
  // Each piece is counted before the sink gets it.
  [[nodiscard]] net::Result<void> relay(const Sink& sink) override;
  void close() override { body_.close(); }

 private:
  net::Body& body_;
  trafficStats& stats_;
};

// GET or POST /v1/traffic: the counters, never reset by reading.
void traffic(const trafficStats& stats, net::ServerRequest& request, net::ResponseWriter& response);

}  // namespace nimbrel

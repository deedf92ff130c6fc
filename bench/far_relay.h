// A TCP relay that puts a server far away: every connection through it pays a
// round-trip time (RTT) per exchange, its TCP handshake included, and nothing
// else, and TLS stays end to end.
//
// Each of its loopback listeners relays to 127.0.0.1:target. Each direction
// delays what it carries by half the RTT, and a new connection's first bytes
// leave only one RTT after it was accepted, as if the handshake had crossed
// the path: a cold TLS 1.3 request thus waits 3 RTT for its answer, one on a
// warm connection 1 RTT. Per connection, downstream (server to client): a
// rate cap, a reset (RST), a clean close short, or a stall after so many
// bytes. At most inFlight bytes (with a rate cap, what half an RTT carries at
// that rate and a little more) wait in each direction of a connection, so a
// server fills a far client's path as it would a real one's and no faster.
// There is no loss and no slow start.
//
// Counters, by listener, through the control port: each connection to it is
// answered with one line per listener, "PORT PULLED DELIVERED ACCEPTED OPEN
// PEAK STREAMS", and closed: bytes read from the server, bytes written to
// clients, connections accepted, open now, the most open at once since the
// previous answer, and likewise the most at once that were carrying a body
// (64 KiB carried already, and more waiting in the relay), so that a
// connection idle in a pool, kept for listings or opened ahead does not
// count as a download. Under a rate cap a download always has bytes waiting;
// an uncapped one may be relayed faster than this sees it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace nimbrel::bench {

struct RelaySettings {
  std::uint16_t target = 0;
  std::chrono::steady_clock::duration rtt{};
  int listeners = 1;
  double rate = 0;  // bytes per second downstream; 0 is no cap
  // Each connection, once it has carried this many bytes downstream.
  std::optional<std::uint64_t> resetAfter, closeAfter, stallAfter;
  std::size_t inFlight = 1 << 20;
};

class Relay {
 public:
  // Binds the listeners and the control port; throws std::runtime_error when
  // it cannot.
  explicit Relay(const RelaySettings& settings);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  [[nodiscard]] std::uint16_t controlPort() const;
  [[nodiscard]] std::vector<std::uint16_t> ports() const;

  // Relays on the calling thread until stop(). Connections still open then
  // are closed.
  void run();
  // From any thread, before or during run().
  void stop();

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace nimbrel::bench

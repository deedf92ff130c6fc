// A span of a drive file read ahead of the player in parts, over several
// connections at once, and handed on in order: for a drive that gives each
// connection less than the player needs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/capacity.h"
#include "nimbrel/drive_file.h"
#include "nimbrel/net/http_message.h"
#include "nimbrel/net/mutex.h"

namespace nimbrel {

// What one stream may take for its parts.
struct PartLimits {
  // Drive connections at once, the caller's own among them.
  std::size_t connections = 1;
  // Each part connection takes a place here (the stream cap), leaving this
  // many for players.
  Admission& places;
  std::size_t placesLeftFree = 0;
  // Every stream's parts buffer out of this.
  Budget& processBytes;
};

// The size of the next part when `remaining` bytes are still to be split:
// the rest shared out evenly over the connections, so that they finish
// together, but never more than a (connections + 1)-th of the stream's
// buffer nor less than the smallest part worth a request.
[[nodiscard]] std::uint64_t partSize(const StreamPolicy& policy, std::size_t connections,
                                     std::uint64_t remaining);

class PartsReader {
 public:
  // Starts reading `span` at once. Until callerDone(), the caller is taken
  // to hold one of the connections itself. `file` and the limits must
  // outlive this; the parts' exchanges end with `ctx`.
  PartsReader(DriveFile& file, ByteSpan span, const PartLimits& limits, const net::Context& ctx);
  // Ends every part still being read, at once, and waits for them.
  ~PartsReader();
  PartsReader(const PartsReader&) = delete;
  PartsReader& operator=(const PartsReader&) = delete;

  // The caller's own connection has ended: one more part may run.
  void callerDone();

  // Hands the span's bytes to `sink` in order. A part no connection has
  // taken yet when its turn comes is read here, on the caller's own. Fails
  // when the sink refuses a piece, `ctx` ends, or a part cannot be had (not
  // the version's bytes, or given up on after its breaks).
  [[nodiscard]] net::Result<void> relay(const net::Context& ctx, const net::Body::Sink& sink);

 private:
  struct Part {
    ByteSpan span;
    std::deque<std::string> pieces;  // read, not yet handed on
    std::uint64_t unclaimedBudget;   // of what it took from the budgets, not given back
    bool complete = false;
    bool failed = false;
  };

  void readParts();
  // The next part for a connection of this reader's own, once there is room
  // for it; null when none is left to read or the reader is ending.
  [[nodiscard]] Part* claim(net::MutexLock& lock, std::optional<Admission::Ticket>& place)
      REQUIRES(mu_);
  [[nodiscard]] bool roomForAPart(std::uint64_t size, std::optional<Admission::Ticket>& place)
      REQUIRES(mu_);
  [[nodiscard]] ByteSpan nextSpan() const REQUIRES(mu_);
  void giveBack(Part& part, std::uint64_t bytes) REQUIRES(mu_);
  // Reads a part no connection has taken, on the caller's own, letting the
  // lock go while it reads.
  [[nodiscard]] net::Result<void> readHere(const net::Context& ctx, const net::Body::Sink& sink,
                                           net::MutexLock& lock) REQUIRES(mu_);

  DriveFile& file_;
  const ByteSpan span_;
  const PartLimits limits_;
  const net::Context ctx_;  // ends every part's exchange when cancelled

  net::Mutex mu_;  // a leaf lock, never held across a call out
  std::condition_variable changed_;
  std::deque<Part> parts_ GUARDED_BY(mu_);  // taken, in order, not yet handed on whole
  std::uint64_t nextUnclaimed_ GUARDED_BY(mu_);
  std::size_t busyConnections_ GUARDED_BY(mu_) = 1;  // the caller's own, until callerDone()
  std::uint64_t streamBudget_ GUARDED_BY(mu_);       // of the stream's buffer, not taken by a part
  bool ending_ GUARDED_BY(mu_) = false;

  std::vector<std::thread> readers_;  // last: they start once everything above exists
};

}  // namespace nimbrel

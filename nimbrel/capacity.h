// How much the engine takes on at once, from the descriptors the process may
// open: connections served, asset streams, and idle drive connections kept.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace nimbrel {

// Above this the engine has no use for more descriptors.
inline constexpr std::size_t kMostDescriptors = 8192;

struct Capacity {
  std::size_t connections = 0;      // HTTP connections served at once
  std::size_t overflowAnswers = 0;  // connections past those answered 503 at once
  std::size_t streams = 0;          // /v1/asset requests at once
  std::size_t idleUpstreams = 0;    // idle asset connections kept for reuse
};

// What `descriptors` open descriptors can carry. Each connection holds its
// socket, and so does each connection past the cap while it is answered; a
// stream also holds its upstream socket and its transfer's wake-up pair (a
// part read ahead on a drive connection of its own takes a stream's place,
// and needs no more), and each idle upstream connection its socket and
// wake-up pair (a connection being opened ahead of a request counts as one).
// The rest (standard streams, the listener, wake-up pipes, the handles the
// asset transport keeps for their trust store, the drive client's handle and
// connections) comes out of a fixed reserve, and some connections are always
// left for the control endpoints, so listing and health never wait behind
// streams.
[[nodiscard]] constexpr Capacity capacityFor(std::size_t descriptors) {
  constexpr std::size_t kReserved = 64;
  constexpr std::size_t kControlConnections = 16;
  constexpr std::size_t kMostConnections = 512;
  constexpr std::size_t kMostOverflowAnswers = 16;
  constexpr std::size_t kMostIdleUpstreams = 100;
  constexpr std::size_t kPerStream = 1 + 3;  // its connection, upstream socket, wake-up pair
  constexpr std::size_t kPerIdleUpstream = 3;

  std::size_t available = descriptors > kReserved ? descriptors - kReserved : 0;
  Capacity capacity;
  // At most a sixteenth of the room answers clients past the cap.
  capacity.overflowAnswers = std::min(kMostOverflowAnswers, available / 16);
  available -= capacity.overflowAnswers;
  // At most a sixteenth of the room is kept idle.
  capacity.idleUpstreams = std::min(kMostIdleUpstreams, available / 16 / kPerIdleUpstream);
  available -= capacity.idleUpstreams * kPerIdleUpstream;
  std::size_t forStreams = available > kControlConnections ? available - kControlConnections : 0;
  capacity.streams = std::min(kMostConnections - kControlConnections, forStreams / kPerStream);
  capacity.connections =
      std::min(kMostConnections, available - capacity.streams * (kPerStream - 1));
  return capacity;
}

// The capacity of an engine whose descriptors are not in short supply.
inline constexpr Capacity kFullCapacity = capacityFor(kMostDescriptors);

// Raises the soft limit on open descriptors as far as the hard limit (and
// the system) allow, up to kMostDescriptors, and returns the soft limit in
// force afterwards. A GUI application's children start with a soft limit of
// 256 on some systems, far below what the engine can use.
[[nodiscard]] std::size_t raiseDescriptorLimit();

// The soft limit raiseDescriptorLimit() asks for when `current` is in force
// and the system takes no soft limit above `systemMost`: as high as both
// allow, up to kMostDescriptors. Nothing when the soft limit is that high
// already. Either limit may be RLIM_INFINITY.
[[nodiscard]] std::optional<rlim_t> softLimitToAsk(const rlimit& current, rlim_t systemMost);

// Lets at most `limit` holders in at once and turns the rest away at once.
class Admission {
 public:
  explicit Admission(std::size_t limit) : limit_(limit) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Held while inside; leaving is destroying it.
  class Ticket {
   public:
    explicit Ticket(Admission& admission) : admission_(&admission) {}
    Ticket(Ticket&& other) noexcept : admission_(std::exchange(other.admission_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (admission_) admission_->inside_.fetch_sub(1);
    }

   private:
    Admission* admission_;
  };

  // In, unless that would leave fewer than `leaveFree` places for others.
  [[nodiscard]] std::optional<Ticket> tryEnter(std::size_t leaveFree = 0) {
    if (inside_.fetch_add(1) + leaveFree >= limit_) {
      inside_.fetch_sub(1);
      return std::nullopt;
    }
    return Ticket(*this);
  }

  [[nodiscard]] std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> inside_ = 0;
};

// An amount shared by many holders (bytes of memory held for streams): taken
// whole or not at all, given back in any pieces.
class Budget {
 public:
  explicit Budget(std::uint64_t total) : available_(total) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  [[nodiscard]] bool tryTake(std::uint64_t amount) {
    auto available = available_.load();
    do {
      if (available < amount) return false;
    } while (!available_.compare_exchange_weak(available, available - amount));
    return true;
  }
  void giveBack(std::uint64_t amount) { available_.fetch_add(amount); }

  [[nodiscard]] std::uint64_t available() const { return available_.load(); }

 private:
  std::atomic<std::uint64_t> available_;
};

}  // namespace nimbrel

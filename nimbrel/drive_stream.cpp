#include "nimbrel/drive_stream.h"

#include <chrono>
#include <optional>
#include <utility>

#include "nimbrel/resuming_range.h"

namespace nimbrel {

namespace {

// How fast the drive brings bytes while the player waits for them. The time
// a piece spends in the sink is the player's, not the drive's: a player that
// holds the stream back never makes the drive look slow.
class DriveWait {
 public:
  explicit DriveWait(const StreamPolicy& policy)
      : window_(policy.slowWindow),
        slowBytesPerSecond_(policy.slowBytesPerSecond),
        handedOn_(net::Clock::now()) {}

  // A piece has arrived: whether the waiting since the last look, once it
  // fills the window, shows a slow drive.
  [[nodiscard]] bool arrivedSlowly(std::size_t bytes) {
    waited_ += net::Clock::now() - handedOn_;
    bytes_ += bytes;
    if (waited_ < window_) return false;
    auto seconds = std::chrono::duration<double>(waited_).count();
    bool slow = static_cast<double>(bytes_) < static_cast<double>(slowBytesPerSecond_) * seconds;
    waited_ = {};
    bytes_ = 0;
    return slow;
  }

  void handedOn() { handedOn_ = net::Clock::now(); }

 private:
  const net::Clock::duration window_;
  const std::uint64_t slowBytesPerSecond_;
  net::Clock::time_point handedOn_;
  net::Clock::duration waited_{};
  std::uint64_t bytes_ = 0;
};

// Where the own connection stops once parts take the rest from `handed` on:
// one part's worth further, so that it finishes with the first of them.
// Nothing when the rest is too short to share.
std::optional<std::uint64_t> splitPoint(const StreamPolicy& policy, std::size_t connections,
                                        std::uint64_t handed, std::uint64_t end) {
  auto rest = end - handed;
  if (rest < 2 * policy.minPartBytes) return std::nullopt;
  auto split = handed + partSize(policy, connections, rest);
  if (split >= end) return std::nullopt;
  return split;
}

}  // namespace

net::Result<void> relayDriveStream(DriveFile& file, RangeExchange first, const PartLimits& limits,
                                   const net::Context& ctx, const net::Body::Sink& sink) {
  const auto& policy = file.policy();
  const auto owed = first.span;
  ResumingRange own(file, owed, std::move(first));
  std::optional<PartsReader> ahead;
  DriveWait wait(policy);
  auto read = own.relay(ctx, [&](std::string_view piece) {
    bool slow = !ahead && limits.connections > 1 && wait.arrivedSlowly(piece.size());
    if (!sink(piece)) return false;
    if (slow) {
      auto handed = own.position() + piece.size();
      if (auto split = splitPoint(policy, limits.connections, handed, owed.end)) {
        own.stopAt(*split);
        ahead.emplace(file, ByteSpan{*split, owed.end}, limits, ctx);
      }
    }
    wait.handedOn();
    return true;
  });
  if (!read || !ahead) return read;
  ahead->callerDone();
  return ahead->relay(ctx, sink);
}

}  // namespace nimbrel

#include "nimbrel/resuming_range.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "nimbrel/net/mutex.h"
#include "nimbrel/traffic.h"

namespace nimbrel {

namespace {

net::Failure brokenOff() {
  return {net::FailureKind::network, "the drive could not give the rest"};
}

}  // namespace

ResumingRange::ResumingRange(DriveFile& file, ByteSpan span, std::optional<RangeExchange> opened)
    : file_(file), next_(span.first), end_(span.end), exchange_(std::move(opened)) {}

void ResumingRange::stopAt(std::uint64_t end) {
  end_ = std::clamp(end, next_, end_);
}

net::Result<void> ResumingRange::relay(const net::Context& ctx, const net::Body::Sink& sink) {
  const auto& policy = file_.policy();
  int resumesInARow = 0;
  while (next_ < end_) {
    auto before = next_;
    if (!exchange_) {
      if (auto error = pauseBefore(ctx, resumesInARow)) {
        return std::unexpected(net::contextFailure(*error));
      }
      auto opened = file_.open(ctx, {next_, end_});
      if (!opened && opened.error() == RangeFault::notThisVersion) {
        return std::unexpected(brokenOff());
      }
      if (opened) exchange_ = std::move(*opened);
    }
    if (exchange_) {
      auto ended = drain(*exchange_, sink);
      exchange_.reset();
      if (ended == Ended::refused) return std::unexpected(net::sinkRefused());
    }
    if (next_ >= end_) break;
    if (auto error = ctx.err()) return std::unexpected(net::contextFailure(*error));
    // The drive broke off, or never answered: ask again, unless it has done
    // so too often without bringing anything worth the name.
    if (next_ - before >= policy.progressBytes) resumesInARow = 0;
    if (resumesInARow >= policy.resumesWithoutProgress) return std::unexpected(brokenOff());
    ++resumesInARow;
  }
  return {};
}

ResumingRange::Ended ResumingRange::drain(RangeExchange& exchange, const net::Body::Sink& sink) {
  auto& body = *exchange.response.body;
  const auto carried = exchange.span.end;
  bool refused = false;
  trafficReader counted(body, file_.traffic());
  auto relayed = counted.relay([&](std::string_view piece) {
    auto taken = piece.substr(0, std::min(end_, carried) - next_);
    if (!taken.empty()) {
      if (!sink(taken)) {
        refused = true;
        return false;
      }
      next_ += taken.size();
    }
    // Ended early on purpose (a stop, or a drive that sends more than its
    // span); a body that reaches its own end is left to finish, so its
    // connection can serve the next request.
    return next_ < std::min(end_, carried) || (next_ == carried && taken.size() == piece.size());
  });
  (void)relayed;  // how it ended shows in what was handed on
  if (refused) return Ended::refused;
  return next_ >= end_ ? Ended::whole : Ended::broken;
}

std::optional<net::ContextError> ResumingRange::pauseBefore(const net::Context& ctx,
                                                            int attempt) const {
  if (attempt <= 1) return ctx.err();
  net::Mutex mu;
  std::condition_variable never;
  net::MutexLock lock(mu);
  auto pause = file_.policy().resumePause * (attempt - 1);
  (void)ctx.withTimeout(pause).wait(lock.native(), never, [] { return false; });
  return ctx.err();
}

}  // namespace nimbrel

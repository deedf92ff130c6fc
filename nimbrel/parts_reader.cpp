#include "nimbrel/parts_reader.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "nimbrel/net/mutex.h"
#include "nimbrel/resuming_range.h"

namespace nimbrel {

std::uint64_t partSize(const StreamPolicy& policy, std::size_t connections,
                       std::uint64_t remaining) {
  connections = std::max<std::size_t>(connections, 1);
  auto most = std::max<std::uint64_t>(policy.streamBufferBytes / (connections + 1), 1);
  auto size = std::min(std::max(remaining / connections, policy.minPartBytes), most);
  // A rest too small for a request of its own goes with this part.
  if (remaining - std::min(size, remaining) < policy.minPartBytes && remaining <= most) {
    return remaining;
  }
  return std::min(size, remaining);
}

PartsReader::PartsReader(DriveFile& file, ByteSpan span, const PartLimits& limits,
                         const net::Context& ctx)
    : file_(file),
      span_(span),
      limits_(limits),
      ctx_(ctx.withCancel()),
      nextUnclaimed_(span.first),
      streamBudget_(file.policy().streamBufferBytes) {
  readers_.reserve(limits.connections);
  try {
    for (std::size_t i = 0; i < limits.connections; ++i) {
      readers_.emplace_back([this] { readParts(); });
    }
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): fewer is the handling
    // Fewer connections then: the parts nobody takes are read by relay().
  }
}

PartsReader::~PartsReader() {
  {
    net::MutexLock guard(mu_);
    ending_ = true;
  }
  ctx_.cancel();
  changed_.notify_all();
  for (auto& reader : readers_) reader.join();
  for (auto& part : parts_) giveBack(part, part.unclaimedBudget);
}

void PartsReader::callerDone() {
  net::MutexLock guard(mu_);
  --busyConnections_;
  changed_.notify_all();
}

void PartsReader::readParts() {
  for (;;) {
    std::optional<Admission::Ticket> place;
    Part* part = nullptr;
    {
      net::MutexLock lock(mu_);
      part = claim(lock, place);
    }
    if (!part) return;
    ResumingRange range(file_, part->span);
    auto read = range.relay(ctx_, [&](std::string_view piece) {
      net::MutexLock guard(mu_);
      if (ending_) return false;
      part->pieces.emplace_back(piece);
      changed_.notify_all();
      return true;
    });
    {
      net::MutexLock guard(mu_);
      --busyConnections_;
      (read ? part->complete : part->failed) = true;
      if (!read) ending_ = true;
      changed_.notify_all();
    }
    if (!read) {
      // A part that cannot be had ends the stream there: no other part is
      // worth reading on, nor waiting for.
      ctx_.cancel();
      return;
    }
  }
}

PartsReader::Part* PartsReader::claim(net::MutexLock& lock,
                                      std::optional<Admission::Ticket>& place) {
  auto nothingToDo = [&]() REQUIRES(mu_) { return ending_ || nextUnclaimed_ >= span_.end; };
  auto ready = [&]() REQUIRES(mu_) {
    return nothingToDo() ||
           (busyConnections_ < limits_.connections && roomForAPart(nextSpan().size(), place));
  };
  if (!ctx_.wait(lock.native(), changed_, ready) || nothingToDo()) return nullptr;
  auto span = nextSpan();
  nextUnclaimed_ = span.end;
  streamBudget_ -= span.size();
  ++busyConnections_;
  return &parts_.emplace_back(Part{span, {}, span.size()});
}

bool PartsReader::roomForAPart(std::uint64_t size, std::optional<Admission::Ticket>& place) {
  if (size > streamBudget_ || !limits_.processBytes.tryTake(size)) return false;
  auto ticket = limits_.places.tryEnter(limits_.placesLeftFree);
  if (!ticket) {
    limits_.processBytes.giveBack(size);
    return false;
  }
  place.emplace(std::move(*ticket));
  return true;
}

ByteSpan PartsReader::nextSpan() const {
  auto size = partSize(file_.policy(), limits_.connections, span_.end - nextUnclaimed_);
  return {nextUnclaimed_, nextUnclaimed_ + size};
}

void PartsReader::giveBack(Part& part, std::uint64_t bytes) {
  part.unclaimedBudget -= bytes;
  streamBudget_ += bytes;
  limits_.processBytes.giveBack(bytes);
}

net::Result<void> PartsReader::relay(const net::Context& ctx, const net::Body::Sink& sink) {
  net::MutexLock lock(mu_);
  for (;;) {
    if (parts_.empty()) {
      if (nextUnclaimed_ >= span_.end) return {};
      if (busyConnections_ < limits_.connections) {
        if (auto read = readHere(ctx, sink, lock); !read) return read;
        continue;
      }
      auto moved = [&]() REQUIRES(mu_) {
        return !parts_.empty() || busyConnections_ < limits_.connections ||
               nextUnclaimed_ >= span_.end;
      };
      if (auto waited = ctx.wait(lock.native(), changed_, moved); !waited) {
        return std::unexpected(net::contextFailure(waited.error()));
      }
      continue;
    }
    auto& part = parts_.front();
    auto arrived = [&] { return !part.pieces.empty() || part.complete || part.failed; };
    if (auto waited = ctx.wait(lock.native(), changed_, arrived); !waited) {
      return std::unexpected(net::contextFailure(waited.error()));
    }
    if (!part.pieces.empty()) {
      auto pieces = std::exchange(part.pieces, {});
      lock.unlock();
      std::uint64_t handed = 0;
      bool taken = std::all_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
        if (!sink(piece)) return false;
        handed += piece.size();
        return true;
      });
      pieces.clear();
      lock.lock();
      giveBack(part, handed);
      changed_.notify_all();
      if (!taken) return std::unexpected(net::sinkRefused());
      continue;
    }
    if (part.failed) {
      return std::unexpected(net::Failure{net::FailureKind::network, "a part could not be had"});
    }
    giveBack(part, part.unclaimedBudget);
    parts_.pop_front();
    changed_.notify_all();
  }
}

net::Result<void> PartsReader::readHere(const net::Context& ctx, const net::Body::Sink& sink,
                                        net::MutexLock& lock) {
  auto span = nextSpan();
  nextUnclaimed_ = span.end;
  ++busyConnections_;
  net::Result<void> read;
  {
    net::MutexUnlock reading(mu_, lock);
    ResumingRange range(file_, span);
    read = range.relay(ctx, sink);
  }
  --busyConnections_;
  changed_.notify_all();
  return read;
}

}  // namespace nimbrel

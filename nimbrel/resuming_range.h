// A span of a drive file read across the breaks of the drive's connection:
// where a body is reset, ends short or falls silent, the rest is asked for
// and the reading goes on from the first byte still owed.
#pragma once

#include <cstdint>
#include <optional>

#include "nimbrel/drive_file.h"
#include "nimbrel/net/http_message.h"

namespace nimbrel {

class ResumingRange {
 public:
  // `opened`, when given, is an exchange already carrying the span's bytes
  // from its start (the player's first answer). `file` must outlive this.
  ResumingRange(DriveFile& file, ByteSpan span, std::optional<RangeExchange> opened = std::nullopt);

  // Hands the span's bytes to `sink` in order, each once, every byte read
  // from the drive counted in the file's traffic. Fails when the sink refuses
  // a piece, `ctx` ends, an answer is not the version's bytes, or the drive
  // breaks off more often in a row than the policy bears without progress.
  [[nodiscard]] net::Result<void> relay(const net::Context& ctx, const net::Body::Sink& sink);

  // No byte at or past `end` is handed on; never below what was handed on
  // already. May be called from the sink.
  void stopAt(std::uint64_t end);

  // The first byte not yet handed on.
  [[nodiscard]] std::uint64_t position() const { return next_; }

 private:
  enum class Ended { whole, refused, broken };
  // Hands on what `exchange` brings, up to its span's end or the stop,
  // whichever is nearer; the caller closes the exchange afterwards.
  [[nodiscard]] Ended drain(RangeExchange& exchange, const net::Body::Sink& sink);
  // Waits before the next attempt in a row, as the policy says; what ended
  // `ctx` meanwhile, if anything did.
  [[nodiscard]] std::optional<net::ContextError> pauseBefore(const net::Context& ctx,
                                                             int attempt) const;

  DriveFile& file_;
  std::uint64_t next_;
  std::uint64_t end_;
  std::optional<RangeExchange> exchange_;
};

}  // namespace nimbrel

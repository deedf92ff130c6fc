// How a player's stream is fed from a drive whose connection breaks or
// crawls: when a silent connection is replaced, how many replacements an
// answer gets, and when and how far it is read ahead in parts. Tests shorten
// the times and shrink the sizes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "nimbrel/net/context.h"

namespace nimbrel {

struct StreamPolicy {
  // Silence of the drive, while the player waits for it, after which its
  // connection is replaced by a request for the rest: well below the
  // transport's own cut, which still ends a stream that cannot be resumed.
  net::Clock::duration resumeStall = std::chrono::seconds(15);
  // Resumes in a row after attempts that each brought less than
  // progressBytes; an attempt that brings that much restores them, so a
  // drive that breaks every few MiB is followed to the end while one that
  // breaks every few KiB is given up on.
  int resumesWithoutProgress = 3;
  std::uint64_t progressBytes = 1 << 20;
  // The wait before a resume grows by this with each one in a row (none
  // before the first), so a drive that refuses connections for a moment is
  // not given up on within milliseconds.
  net::Clock::duration resumePause = std::chrono::milliseconds(500);

  // A stream is read ahead in parts once its player has waited on the drive
  // this long in all since the last look, and the drive brought less than
  // slowBytesPerSecond over that waiting time. A fast drive, or a player
  // that holds the stream back itself, never gets there.
  net::Clock::duration slowWindow = std::chrono::milliseconds(500);
  std::uint64_t slowBytesPerSecond = 8 << 20;
  // Bytes read ahead and not yet handed to the player, per stream. A part
  // is at most a (connections + 1)-th of it, so every connection keeps busy
  // while the oldest part is handed on.
  std::uint64_t streamBufferBytes = 32 << 20;
  // The smallest part worth a request of its own. The last parts of a span
  // are cut this fine so that its connections finish together: at 1 MB/s a
  // connection, parts of 1 MiB left one working alone for a second at the
  // end (3.2 MB/s on four, against 3.5 with these), while each part costs a
  // round trip. A rest shorter than this is not split off.
  std::uint64_t minPartBytes = 512 * 1024;
};

}  // namespace nimbrel

// How a player's stream is fed from a drive whose connection breaks: when a
// silent connection is replaced, and how many replacements an answer gets.
// Tests shorten the times and shrink the sizes.
#pragma once

#include <chrono>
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
};

}  // namespace nimbrel

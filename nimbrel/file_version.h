// What a drive's answer tells of the file it comes from, so that bytes asked
// for later (after a break, or ahead of the player) are known to be the same
// version's: its complete length, its validators, and which of its bytes an
// answer carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nimbrel/net/http_message.h"

namespace nimbrel {

// Bytes first up to, not including, end.
struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;

  [[nodiscard]] std::uint64_t size() const { return end - first; }
  bool operator==(const ByteSpan&) const = default;
};

struct FileVersion {
  std::uint64_t completeLength = 0;
  std::string entityTag;     // as the drive sent it; empty when it sent none
  std::string lastModified;  // likewise

  // The If-Range of a request for more of this version: the strong entity
  // tag, else the modification date, else nothing. A weak tag never matches
  // an If-Range, so it would always bring the whole file.
  [[nodiscard]] std::string ifRange() const;
};

// The bytes a first answer owes the player and the version they are cut from.
struct ResumableAnswer {
  FileVersion version;
  ByteSpan owed;
};

// Only an answer that tells the file's complete length and shows that the
// drive honours ranges (a 206, or Accept-Ranges: bytes) can be continued by
// asking for more; a body of unknown length, a coded one, or a 206 whose
// lengths disagree cannot. Nothing for those, and for an empty body.
[[nodiscard]] std::optional<ResumableAnswer> resumableAnswer(const net::Response& first);

// The span of the version's bytes that `answer`, to a request for the bytes
// from `from` on, carries: only a 206 whose Content-Range starts at `from`
// with the version's complete length, whose entity tag is the version's
// (when it had one) and whose date is not another. Nothing for any other
// answer: a 200 to the If-Range, another length or validator, a 416.
[[nodiscard]] std::optional<ByteSpan> continuation(const FileVersion& version,
                                                   const net::Response& answer, std::uint64_t from);

// A body in a content coding other than identity is not the file's own bytes.
[[nodiscard]] bool codedBody(const net::Headers& headers);

}  // namespace nimbrel

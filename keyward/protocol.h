// The helper's wire protocol: one JSON request read from standard input and
// one compact JSON response line written back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyward/helper_failure.h"

namespace keyward {

using Bytes = std::vector<std::uint8_t>;

enum class Operation { load, save, remove };

// A request that passed every check: version 1, a canonical upper-case UUID,
// and a record of 1 to kMaxRecordBytes bytes for "save" and none otherwise.
struct Request {
  std::int64_t version = 1;
  Operation operation = Operation::load;
  std::string accountID;
  std::optional<Bytes> record;
};

// Absent members are left out of the JSON entirely, never written as null.
struct Response {
  std::int64_t version = 1;
  std::string status;  // "ok", "not_found" or "error"
  std::optional<Bytes> record;
  std::optional<std::string> errorCode;
  std::optional<std::int32_t> osStatus;
};

inline constexpr std::size_t kMaxRequestBytes = 131072;
inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr std::size_t kMaxRecordBytes = 65536;
// Containers nested deeper than this make a request invalid. Unknown members
// may hold anything, so the bound is far above what a request needs; it is
// there because the parser recurses once per level on the main thread's stack,
// and this many levels take a small part of it in every build.
inline constexpr std::size_t kMaxRequestDepth = 4096;

// Decodes and validates one request. Unknown members are ignored, whatever
// they hold within kMaxRequestDepth, and a null "record" counts as absent;
// anything else wrong is invalidRequest.
[[nodiscard]] Outcome<Request> decodeRequest(std::string_view text);

// Reads `fd` to its end and decodes the request. Stops reading, and fails, as
// soon as more than kMaxRequestBytes have arrived, so a never-ending input
// cannot grow without bound.
[[nodiscard]] Outcome<Request> readRequest(int fd);

// The response as one compact JSON object followed by a line feed.
[[nodiscard]] std::string encodeResponse(const Response& response);

}  // namespace keyward

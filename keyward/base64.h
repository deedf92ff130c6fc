// Strict standard Base64 (RFC 4648 alphabet, padding required, no line breaks),
// the form credentials travel in between keyward and its host.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keyward {

[[nodiscard]] std::string encodeBase64(std::span<const std::uint8_t> bytes);

// Nothing unless `text` is exactly what encodeBase64 would write for some bytes:
// no white space, no missing or extra padding, no stray bits in the last group.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

}  // namespace keyward

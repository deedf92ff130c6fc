// Account ids: UUIDs, accepted only in their canonical upper-case rendering so
// that one account can never be stored under two spellings.
#pragma once

#include <string_view>

namespace keyward {

// True when `text` is a UUID (any version or variant) written as 8-4-4-4-12
// upper-case hexadecimal digits, exactly as a UUID renders in upper case.
[[nodiscard]] bool isCanonicalUUID(std::string_view text);

}  // namespace keyward

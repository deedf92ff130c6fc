// Standard Base64 (RFC 4648 alphabet, padded, one line), the form HTTP Basic
// authentication sends its user name and password in.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::net {

[[nodiscard]] std::string encodeBase64(std::string_view bytes);

}  // namespace nimbrel::net

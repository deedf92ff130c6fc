// Text that drives send with HTML character references in it ("Tom &amp;
// Jerry"), decoded the way a browser decodes text content.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::net {

// Named references from the standard's full table, the legacy ones also
// without their ";" (longest name wins: "&notin;" is one reference, "&notit;"
// is "&not" and "it;"), and numeric ones in decimal or hexadecimal with or
// without ";". A numeric reference to zero, a surrogate or a value beyond
// U+10FFFF becomes U+FFFD, and 0x80 to 0x9F are read as the windows-1252
// characters the standard maps them to. Everything that is not a reference,
// an unknown name or "&#" without digits, stays as it is; bytes are never
// checked or changed, so UTF-8 text stays UTF-8.
[[nodiscard]] std::string decodeHtmlReferences(std::string_view text);

}  // namespace nimbrel::net

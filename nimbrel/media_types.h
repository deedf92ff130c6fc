// The media type a player is told a stream holds. Drives commonly call every
// file application/octet-stream, and some players refuse to play a URL
// without an extension whose type is generic, as the proxy URL is.
#pragma once

#include <optional>
#include <string_view>

#include "nimbrel/net/http_message.h"

namespace nimbrel {

// The type the extension of the path's last segment stands for, among the
// common video, audio, image and subtitle formats (letter case aside);
// nothing for any other name.
[[nodiscard]] std::optional<std::string_view> mediaTypeOfName(std::string_view path);

// Whether a Content-Type value tells nothing of what the body holds: empty,
// application/octet-stream or binary/octet-stream, in any letter case and
// with any parameters.
[[nodiscard]] bool isGenericMediaType(std::string_view contentType);

// Where the Content-Type of `headers` (a drive's answer with the bytes of the
// file at `path`) is absent or generic, sets the one the name implies, if
// any. A specific type is the drive's word and stays.
void replaceGenericMediaType(net::Headers& headers, std::string_view path);

}  // namespace nimbrel

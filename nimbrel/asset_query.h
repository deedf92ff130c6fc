// The asset proxy's query read back into the file it names, as the resolve
// answer's proxy URL (proxyURL) wrote it.
#pragma once

#include <string_view>

#include "nimbrel/requests.h"

namespace nimbrel {

// Account id, file id, path and purpose from a form-encoded query: the first
// well-formed value of each, a missing member empty, other members ignored.
// The folder id stays empty and "direct" false.
[[nodiscard]] fileRequest readAssetQuery(std::string_view query);

}  // namespace nimbrel

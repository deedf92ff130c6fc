#include "nimbrel/media_types.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "nimbrel/net/ascii.h"

namespace nimbrel {

namespace {

struct KnownExtension {
  std::string_view extension;  // lower case, without the dot
  std::string_view type;
};

// Sorted by extension. Where registries disagree, the type the common
// players and web servers use.
constexpr auto kKnownExtensions = std::to_array<KnownExtension>({
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"aac", "audio/aac"},
    {"ac3", "audio/ac3"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"asf", "video/x-ms-asf"},
    {"ass", "text/x-ssa"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"m2ts", "video/mp2t"},
    {"m2v", "video/mpeg"},
    {"m4a", "audio/mp4"},
    {"m4b", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"mk3d", "video/x-matroska"},
    {"mka", "audio/x-matroska"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mts", "video/mp2t"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"png", "image/png"},
    {"rm", "application/vnd.rn-realmedia"},
    {"rmvb", "application/vnd.rn-realmedia-vbr"},
    {"srt", "application/x-subrip"},
    {"ssa", "text/x-ssa"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"vtt", "text/vtt"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
});

static_assert(std::ranges::is_sorted(kKnownExtensions, {}, &KnownExtension::extension));

// Longer than any known extension: no need to look further.
constexpr std::size_t kLongestExtension = 4;

}  // namespace

std::optional<std::string_view> mediaTypeOfName(std::string_view path) {
  auto name = path.substr(path.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 > kLongestExtension) {
    return std::nullopt;
  }
  auto extension = net::toLowerAscii(name.substr(dot + 1));
  auto found = std::ranges::lower_bound(kKnownExtensions, std::string_view(extension), {},
                                        &KnownExtension::extension);
  if (found == kKnownExtensions.end() || found->extension != extension) return std::nullopt;
  return found->type;
}

bool isGenericMediaType(std::string_view contentType) {
  auto essence = net::trimmed(contentType.substr(0, contentType.find(';')));
  return essence.empty() || net::equalsIgnoringCase(essence, "application/octet-stream") ||
         net::equalsIgnoringCase(essence, "binary/octet-stream");
}

void replaceGenericMediaType(net::Headers& headers, std::string_view path) {
  if (!isGenericMediaType(headers.get("Content-Type").value_or(""))) return;
  if (auto implied = mediaTypeOfName(path)) headers.set("Content-Type", std::string(*implied));
}

}  // namespace nimbrel

/*
 * Checks that a file's media type is found from its extension in either letter case, and that
 * names without a known one get none.
 */
#include "nimbrel/media_types.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// Only the last segment's extension counts.
TEST(MediaTypes, TheNameOfTheLastSegmentDecides) {
  // "/clips.mp4/readme" has no type although its folder looks like a video. The extension is
  // compared whole, so a trailing space or an extra letter is enough to miss.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"/Movies/Film 1.mkv", "video/x-matroska"},
      {"片段 1+2.MKV", "video/x-matroska"},
      {"/a/archive.tar.mp4", "video/mp4"},
      {"/clips.mp4/readme", std::nullopt},
      {"/a/film.", std::nullopt},
      {"/a/film.mkv ", std::nullopt},
      {"/a/film.mkvv", std::nullopt},
      {"/a/filmmkv", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(mediaTypeOfName(path), type);
  }
}

}  // namespace
}  // namespace nimbrel

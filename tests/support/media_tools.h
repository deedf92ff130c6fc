// A real media player for process tests: Debian's ffmpeg and ffprobe, run as
// programs, make a test video and read media from a file or a URL.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nimbrel::test_support {

// An H.264 and AAC MP4 of `seconds` from ffmpeg's test sources, 25 frames a
// second of `frameSize` ("WIDTHxHEIGHT"; 1280x720 makes about 350 KB a
// second), with its index (moov) at the end as plain MP4 writers leave it, so
// a player reading it over HTTP must seek. Throws std::runtime_error when
// ffmpeg is missing or fails.
void makeTestVideo(const std::filesystem::path& file, int seconds,
                   const std::string& frameSize = "320x240");

struct MediaStream {
  std::string codecType;  // "video", "audio"
  std::string codecName;  // "h264", "aac"
  bool operator==(const MediaStream&) const = default;
};

struct MediaProbe {
  std::vector<MediaStream> streams;
  double durationSeconds = 0;
};

// `header` ("Name: value", may be empty) is sent with every HTTP request
// the tools make for `input`, a path or a URL.
struct MediaInput {
  std::string location;
  std::string header;
};

// What ffprobe reports. Throws std::runtime_error when it fails.
[[nodiscard]] MediaProbe probeMedia(const MediaInput& input);

// One line per video frame decoded from `fromSeconds` on for `seconds`
// (ffmpeg's framemd5: stream, timestamps, size and MD5 of the decoded
// picture), so two inputs decode alike exactly when the lists are equal.
// Throws std::runtime_error when ffmpeg fails.
[[nodiscard]] std::vector<std::string> decodedFrames(const MediaInput& input, double fromSeconds,
                                                     double seconds);

}  // namespace nimbrel::test_support

/*
 * Runs ffmpeg and ffprobe as child processes to make a test clip, list an input's streams and hash
 * its decoded frames. Each public function builds an argument list and hands it to run(), which
 * returns the whole standard output or throws std::runtime_error, with the tool's own error text
 * if it ran and failed. The two that read media then split that output with lines() and parse it.
 */
#include "tests/support/media_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tests/support/sockets.h"
#include "tests/support/unique_fd.h"

extern char** environ;

namespace nimbrel::test_support {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// With a negative `from` it reads on from the current position, as a pipe requires; otherwise it
// uses pread from that offset and leaves the position alone. A read error ends the text just as
// the end of the file does.
std::string readAll(int fd, off_t from = -1) {
  std::string text;
  char buffer[65536];
  for (off_t offset = from;;) {
    auto got =
        offset < 0 ? ::read(fd, buffer, sizeof buffer) : ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (offset >= 0) offset += got;
  }
  return text;
}

// Runs a program found on PATH with no standard input and returns its
// standard output; its standard error is kept for the failure message.
std::string run(std::vector<std::string> arguments) {
  auto [outRead, outWrite] = closeOnExecPipe();
  if (!outRead.valid()) fail("pipe: " + std::string(std::strerror(errno)));
  char errName[] = "/tmp/media-tool-XXXXXX";
  // A file and not a second pipe: the parent reads only standard output while the child runs, and
  // a full error pipe would block both. Once unlinked, the file lives as long as its descriptors.
  UniqueFd errors(::mkostemp(errName, O_CLOEXEC));
  if (!errors.valid()) fail("temporary file: " + std::string(std::strerror(errno)));
  ::unlink(errName);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // ffmpeg reads keyboard commands from standard input and could otherwise take them from the
  // terminal running the tests.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.get(), STDERR_FILENO);
  std::vector<char*> argv;
  // These pointers lead into `arguments`, which must not change until the spawn has returned.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number and does not report through errno.
  if (spawned == ENOENT) fail(arguments[0] + " is not installed (scripts/bootstrap installs it)");
  if (spawned != 0) fail("spawning " + arguments[0] + ": " + std::strerror(spawned));
  // The pipe ends only when every write end is closed; with this one open, readAll() would wait
  // forever.
  outWrite.reset();

  // Reading comes before waiting: a child with more output than the pipe holds cannot exit until
  // someone drains it.
  auto output = readAll(outRead.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has not exited in this sense and counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Parent and child share one file position, which the child's writes have moved to the end,
    // hence the explicit offset 0.
    fail(arguments[0] + " failed: " + readAll(errors.get(), 0));
  }
  return output;
}

// ffmpeg's input options for `input`: its header for HTTP, then the input.
std::vector<std::string> inputArguments(const MediaInput& input) {
  std::vector<std::string> arguments;
  // ffmpeg applies options to the input that follows them, so the header has to precede -i.
  if (!input.header.empty()) arguments.insert(arguments.end(), {"-headers", input.header + "\r\n"});
  arguments.insert(arguments.end(), {"-i", input.location});
  return arguments;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

}  // namespace

// The picture and the tone come from ffmpeg's own generators, so no source media is needed. At 25
// frames a second, -g 25 puts keyframes at most one second apart: a 4-second clip has 100 frames.
// The file must not exist yet, since without -y ffmpeg asks before overwriting and the null input
// cannot agree.
void makeTestVideo(const std::filesystem::path& file, int seconds, const std::string& frameSize) {
  auto duration = std::to_string(seconds);
  run({"ffmpeg",
       "-v",
       "error",
       "-f",
       "lavfi",
       "-i",
       "testsrc2=size=" + frameSize + ":rate=25:duration=" + duration,
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=440:duration=" + duration,
       "-c:v",
       "libx264",
       "-preset",
       "veryfast",
       "-pix_fmt",
       "yuv420p",
       "-g",
       "25",
       "-c:a",
       "aac",
       file.string()});
}

MediaProbe probeMedia(const MediaInput& input) {
  std::vector<std::string> arguments = {"ffprobe",
                                        "-v",
                                        "error",
                                        "-show_entries",
                                        "stream=codec_type,codec_name:format=duration",
                                        "-of",
                                        "default=noprint_wrappers=1"};
  auto in = inputArguments(input);
  arguments.insert(arguments.end(), in.begin(), in.end());
  MediaProbe probe;
  for (const auto& line : lines(run(std::move(arguments)))) {
    auto equals = line.find('=');
    // A line without '=' becomes the key as a whole, because find gives npos, and then matches
    // none of the names below.
    auto key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "codec_name") {
      // Each codec_name opens a new stream and the codec_type after it completes that entry, so
      // this relies on ffprobe printing the name first. For example h264, video, aac, audio gives
      // two streams.
      probe.streams.push_back({.codecName = value});
    } else if (key == "codec_type" && !probe.streams.empty()) {
      probe.streams.back().codecType = value;
    } else if (key == "duration") {
      probe.durationSeconds = std::stod(value);
    }
  }
  return probe;
}

// Given before the input, -ss seeks in it; -t after the input limits the output. framemd5 prints a
// line per video frame with its timestamps and hash, so 2 seconds at 25 frames a second give 50
// entries.
std::vector<std::string> decodedFrames(const MediaInput& input, double fromSeconds,
                                       double seconds) {
  std::vector<std::string> arguments = {"ffmpeg", "-v", "error", "-ss",
                                        std::to_string(fromSeconds)};
  auto in = inputArguments(input);
  arguments.insert(arguments.end(), in.begin(), in.end());
  arguments.insert(arguments.end(),
                   {"-t", std::to_string(seconds), "-map", "0:v", "-f", "framemd5", "-"});
  auto frames = lines(run(std::move(arguments)));
  // The '#' lines describe the stream and the tool, not frames, and would upset counts and
  // comparisons.
  std::erase_if(frames, [](const std::string& line) { return line.starts_with('#'); });
  return frames;
}

}  // namespace nimbrel::test_support

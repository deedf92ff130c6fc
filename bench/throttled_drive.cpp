// The asset proxy on a drive that caps each connection: a scripted download
// host that answers each request one round trip late and sends each answer
// at about 1 MB/s, read directly and through the engine (served in this
// process, over a scripted drive connected under each drive's name), in the
// same run, rounds interleaved, medians printed. It models a far, throttled
// drive by its two costs per request, not by TCP: connecting is free, there
// is no slow start and no loss.
//
//   throttled_drive [ROUNDS] [RTT_MS]
//
// Rows: a 30 MB read, directly and as a WebDAV, Quark and Baidu account;
// the same read from a drive that resets every connection after 4 MiB; a
// file unthrottled on loopback (connections used); and ffmpeg -re playing a
// 16 Mbit/s video from disk, directly and through the engine.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nimbrel/net/curl_transport.h"
#include "tests/engine/local_server.h"
#include "tests/engine/scripted_drive.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/ranged_file.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace nimbrel;
using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::RangedFile;
using test_support::RecordedRequest;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kReadBytes = 30'000'000;
constexpr std::size_t kPiece = 16 * 1024;
constexpr auto kPiecePause = 16ms;  // 16 KiB each 16 ms: 1.02 MB/s a connection
constexpr int kVideoSeconds = 12;

// A download host of one file, throttled or not; it counts its answers.
class Drive {
 public:
  Drive(RangedFile file, std::chrono::milliseconds rtt, bool throttled)
      : file_(std::move(file)), rtt_(rtt), throttled_(throttled) {
    server_.on("GET", "/file", [this](const RecordedRequest& request) {
      auto reply = file_.answer(request);
      if (!throttled_) return reply;
      return reply.delayHead(rtt_).pieceSize(kPiece).delayPieces(kPiecePause);
    });
  }
  [[nodiscard]] std::string url() const { return server_.url("/file"); }
  [[nodiscard]] std::size_t mostAtOnce() const { return server_.mostAnswersAtOnce(); }
  [[nodiscard]] std::size_t requests() const { return server_.requestCount(); }

 private:
  FakeHttpServer server_;
  const RangedFile file_;
  const std::chrono::milliseconds rtt_;
  const bool throttled_;
};

// Reads `url` to the end (or the first `limit` bytes): MB/s, or 0 when the
// body did not come whole.
double readRate(const std::string& url, const std::vector<net::Headers::Field>& headers,
                std::uint64_t limit) {
  net::CurlTransport client;
  auto request = net::Request{.url = url};
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  request.headers.add("Range", "bytes=0-" + std::to_string(limit - 1));
  auto start = Clock::now();
  auto response = client.roundTrip(net::Context::background(), request);
  if (!response) return 0;
  std::vector<char> piece(1 << 20);
  std::uint64_t got = 0;
  for (;;) {
    auto read = response->body->read(piece.data(), piece.size());
    if (!read) return 0;
    if (*read == 0) break;
    got += *read;
  }
  if (got != limit) return 0;
  return static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - start).count() /
         1e6;
}

// ffmpeg -re playing `input` to nothing: the speed it reports last.
double playbackSpeed(const std::string& input, const std::string& header) {
  std::string command = "ffmpeg -nostdin -v error -stats -re";
  if (!header.empty()) command += " -headers '" + header + "\r\n'";
  command += " -i '" + input + "' -f null - 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return 0;
  std::string output;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
  auto at = output.rfind("speed=");
  if (at == std::string::npos) return 0;
  return std::atof(output.c_str() + at + 6);
}

void makeVideo(const std::filesystem::path& file) {
  auto seconds = std::to_string(kVideoSeconds);
  std::string command =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=" +
      seconds + " -f lavfi -i sine=frequency=440:duration=" + seconds +
      " -c:v libx264 -preset ultrafast -b:v 16M -minrate 16M -maxrate 16M -bufsize 4M"
      " -x264-params nal-hrd=cbr -c:a aac -b:a 128k '" +
      file.string() + "'";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("ffmpeg could not make the video");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  auto rtt = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 50);

  test_support::TempDir folder;
  auto videoPath = folder.path() / "film.mp4";
  makeVideo(videoPath);
  std::ifstream in(videoPath, std::ios::binary);
  const std::string video{std::istreambuf_iterator<char>(in), {}};

  const std::string tag = "\"v1\"";
  RangedFile plain{.size = kReadBytes + (64 << 20), .entityTag = tag};
  RangedFile resetting = plain;
  resetting.resetEvery = 4 << 20;
  // A drive for each row, so that each counts its own connections.
  Drive direct(plain, rtt, true), dav(plain, rtt, true), quark(plain, rtt, true),
      baidu(plain, rtt, true), breaking(resetting, rtt, true), fast(plain, rtt, false);
  Drive videoDrive(RangedFile{.size = video.size(), .entityTag = tag, .contents = &video}, rtt,
                   true);

  test_support::ScriptedDrive scripted;
  std::map<std::string, std::string> urls = {{"dav", dav.url()},     {"quark", quark.url()},
                                             {"baidu", baidu.url()}, {"breaking", breaking.url()},
                                             {"fast", fast.url()},   {"video", videoDrive.url()}};
  scripted.onResolve([&](const net::Context&, const std::string& fileID, const std::string&) {
    return providers::Link{urls.at(fileID), {}, std::nullopt};
  });
  test_support::ServedEngine engine([&](server& s) {
    s.connectors = {{"webdav", scripted.connector()},
                    {"quark", scripted.connector()},
                    {"baidu", scripted.connector()}};
  });
  for (const char* drive : {"webdav", "quark", "baidu"}) {
    engine.post("/v1/accounts/connect",
                {{"account_id", drive}, {"provider", drive}, {"credential", "c"}});
  }
  auto proxied = [&](const std::string& account, const std::string& file) {
    return engine.baseURL() + "/v1/asset?account_id=" + account + "&file_id=" + file +
           "&path=&purpose=play";
  };
  const std::vector<net::Headers::Field> bearer = {test_support::bearer()};
  auto bearerLine = bearer[0].first + ": " + bearer[0].second;

  struct Row {
    std::string name;
    std::function<double()> measure;
    std::vector<double> values;
  };
  std::vector<Row> rows = {
      {"30 MB, direct", [&] { return readRate(direct.url(), {}, kReadBytes); }},
      {"30 MB, WebDAV (4)", [&] { return readRate(proxied("webdav", "dav"), bearer, kReadBytes); }},
      {"30 MB, Quark (3)", [&] { return readRate(proxied("quark", "quark"), bearer, kReadBytes); }},
      {"30 MB, Baidu (1)", [&] { return readRate(proxied("baidu", "baidu"), bearer, kReadBytes); }},
      {"30 MB, WebDAV, resets every 4 MiB",
       [&] { return readRate(proxied("webdav", "breaking"), bearer, kReadBytes); }},
      {"97 MB unthrottled, WebDAV",
       [&] { return readRate(proxied("webdav", "fast"), bearer, plain.size); }},
      {"ffmpeg -re 16 Mbit/s, from disk (speed)",
       [&] { return playbackSpeed(videoPath.string(), ""); }},
      {"ffmpeg -re 16 Mbit/s, direct (speed)", [&] { return playbackSpeed(videoDrive.url(), ""); }},
      {"ffmpeg -re 16 Mbit/s, WebDAV (speed)",
       [&] { return playbackSpeed(proxied("webdav", "video"), bearerLine); }},
  };
  for (int round = 0; round < rounds; ++round) {
    for (auto& row : rows) row.values.push_back(row.measure());
  }
  std::printf("RTT %lld ms, 1.02 MB/s a connection, %d rounds, medians (MB/s unless named)\n",
              static_cast<long long>(rtt.count()), rounds);
  for (const auto& row : rows) std::printf("%-42s %8.2f\n", row.name.c_str(), median(row.values));
  std::printf(
      "most connections at once: direct %zu, WebDAV %zu, Quark %zu, Baidu %zu, "
      "resetting %zu; unthrottled %zu (%zu requests for %d reads)\n",
      direct.mostAtOnce(), dav.mostAtOnce(), quark.mostAtOnce(), baidu.mostAtOnce(),
      breaking.mostAtOnce(), fast.mostAtOnce(), fast.requests(), rounds);
  return 0;
}

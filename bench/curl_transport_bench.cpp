// Pulling a 1 GiB body through CurlTransport, against the curl tool fetching
// the same URL in the same run. nginx serves the file (with sendfile), so the
// server costs little next to either client and the ratio shows the
// transport's own cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nimbrel/net/curl_transport.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test_support::ServerProcess;
using nimbrel::test_support::TempDir;
using Seconds = std::chrono::duration<double>;
constexpr std::uint64_t kBodyBytes = 1ull << 30;
constexpr int kRounds = 5;

// nginx on a loopback port, run as this user from a folder of its own
// (configuration, pid, logs, temporary files and the served file); stopped
// and removed on destruction. Throws std::runtime_error, with nginx's log,
// when it does not answer.
class Nginx {
 public:
  Nginx() : process_("nginx") {
    const auto& dir = root_.path();
    auto port = nimbrel::test_support::freeLoopbackPort();
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "temp");
    // Sparse: served from the page cache without costing the disk.
    auto big = dir / "www" / "big";
    std::ofstream(big).close();
    fs::resize_file(big, kBodyBytes);
    std::ofstream(dir / "nginx.conf") << configuration(port);
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/big";
    process_.start(nimbrel::test_support::installedProgram({"nginx"}, {"/usr/sbin"}),
                   {"-p", dir.string() + "/", "-c", (dir / "nginx.conf").string(), "-e", "stderr"});
    if (!process_.answers(url_)) process_.fail("does not answer");
  }

  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  std::string configuration(std::uint16_t port) const {
    const auto& dir = root_.path();
    auto temp = (dir / "temp").string();
    return "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           "pid " +
           (dir / "nginx.pid").string() +
           ";\n"
           "events { worker_connections 64; }\n"
           "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
           "  client_body_temp_path " +
           temp + "/body;\n  proxy_temp_path " + temp +
           "/proxy;\n"
           "  fastcgi_temp_path " +
           temp + "/fastcgi;\n  uwsgi_temp_path " + temp +
           "/uwsgi;\n"
           "  scgi_temp_path " +
           temp +
           "/scgi;\n"
           "  server { listen 127.0.0.1:" +
           std::to_string(port) + "; root " + (dir / "www").string() + "; }\n}\n";
  }

  TempDir root_;  // outlives process_: nginx keeps its pid there
  ServerProcess process_;
  std::string url_;
};

double curlToolSeconds(const std::string& url) {
  auto command = "curl -s -o /dev/null -w '%{time_total}' '" + url + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char text[64] = {};
  auto got = std::fread(text, 1, sizeof text - 1, pipe);
  text[got] = '\0';
  pclose(pipe);
  return std::stod(text);
}

double transportSeconds(nimbrel::net::CurlTransport& transport, const std::string& url) {
  using namespace nimbrel::net;
  auto start = std::chrono::steady_clock::now();
  Request request;
  request.url = url;
  auto response = transport.roundTrip(Context::background(), request);
  if (!response) return -1;
  std::vector<char> piece(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto got = response->body->read(piece.data(), piece.size());
    if (!got) return -1;
    if (*got == 0) break;
    total += *got;
  }
  if (total != kBodyBytes) return -1;
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

double gibPerSecond(double seconds) {
  return static_cast<double>(kBodyBytes) / seconds / (1 << 30);
}

}  // namespace

int main() {
  try {
    Nginx nginx;
    nimbrel::net::CurlTransport transport;
    // The first read of the file fills the page cache; neither client pays it.
    curlToolSeconds(nginx.url());

    double bestCurl = 1e9, bestOurs = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      auto curl = curlToolSeconds(nginx.url());
      auto ours = transportSeconds(transport, nginx.url());
      if (curl <= 0 || ours <= 0) {
        std::fprintf(stderr, "round %d failed\n", round);
        return 1;
      }
      std::printf("round %d: curl %.3f s (%.2f GiB/s), CurlTransport %.3f s (%.2f GiB/s)\n", round,
                  curl, gibPerSecond(curl), ours, gibPerSecond(ours));
      bestCurl = std::min(bestCurl, curl);
      bestOurs = std::min(bestOurs, ours);
    }
    std::printf("best of %d: curl %.2f GiB/s, CurlTransport %.2f GiB/s, ratio %.2f of curl\n",
                kRounds, gibPerSecond(bestCurl), gibPerSecond(bestOurs), bestCurl / bestOurs);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

// Pulling a 1 GiB body through CurlTransport, against the curl tool fetching
// the same URL in the same run. nginx serves the file (with sendfile), so the
// server costs little next to either client and the ratio shows the
// transport's own cost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/net/curl_transport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
constexpr std::uint64_t kBodyBytes = 1ull << 30;
constexpr int kRounds = 5;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that was free a moment ago, for nginx to listen on.
std::optional<std::uint16_t> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  auto address = loopback(0);
  socklen_t length = sizeof address;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  auto address = loopback(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// nginx on a loopback port, run as this user from a directory of its own
// (configuration, pid, logs, temporary files and the served file); stopped
// and removed on destruction.
class Nginx {
 public:
  Nginx() {
    char pattern[] = "/tmp/curl_transport_bench.XXXXXX";
    if (!::mkdtemp(pattern)) return;
    dir_ = pattern;
    auto port = freePort();
    if (!port) return;
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "temp");
    // Sparse: served from the page cache without costing the disk.
    auto big = dir_ / "www" / "big";
    std::ofstream created(big);
    created.close();
    fs::resize_file(big, kBodyBytes);
    std::ofstream(dir_ / "nginx.conf") << configuration(*port);
    std::string prefix = dir_.string() + "/";
    std::string conf = (dir_ / "nginx.conf").string();
    std::string errors = (dir_ / "error.log").string();
    std::vector<char*> argv = {const_cast<char*>("nginx"),
                               const_cast<char*>("-p"),
                               prefix.data(),
                               const_cast<char*>("-c"),
                               conf.data(),
                               const_cast<char*>("-e"),
                               errors.data(),
                               nullptr};
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    if (pid_ < 0) return;
    for (int attempt = 0; attempt < 500 && !ready_; ++attempt) {
      ready_ = accepts(*port);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    url_ = "http://127.0.0.1:" + std::to_string(*port) + "/big";
  }

  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  std::string configuration(std::uint16_t port) const {
    auto temp = (dir_ / "temp").string();
    return "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           "pid " +
           (dir_ / "nginx.pid").string() +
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
           std::to_string(port) + "; root " + (dir_ / "www").string() + "; }\n}\n";
  }

  fs::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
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
  Nginx nginx;
  if (!nginx.ready()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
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
}

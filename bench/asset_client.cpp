// The player side of the asset proxy benchmark: a plain-socket HTTP/1.1
// client, so that what it measures is the server's time and not a client
// library's. bench/asset_proxy.sh runs it against the proxy and its peers.
//
//   asset_client port
//   asset_client seek    URL FILE_BYTES [-H HEADER]... [--count N] [--length BYTES]
//   asset_client streams URL FILE_BYTES [-H HEADER]... [--streams N] [--bytes BYTES]
//   asset_client paced   URL FILE_BYTES [-H HEADER]... [--streams N] [--rate BYTES_PER_S]
//                        [--seconds S] --pid PID [--pid PID]...
//
// Each prints one line of numbers (see the command functions) or, on any
// failure, a message on standard error and exit status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/unique_fd.h"

namespace {

using nimbrel::test_support::UniqueFd;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

struct Target {
  std::uint16_t port = 0;
  std::string pathAndQuery;
  std::vector<std::string> headers;
};

// Only what the benchmark uses: http://127.0.0.1:PORT/...
Target parseURL(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) fail("URL must start with " + std::string(prefix));
  url.remove_prefix(prefix.size());
  auto slash = url.find('/');
  Target target;
  auto [end, error] =
      std::from_chars(url.data(), url.data() + std::min(slash, url.size()), target.port);
  if (error != std::errc() || slash == std::string_view::npos) fail("bad URL port or path");
  target.pathAndQuery = std::string(url.substr(slash));
  return target;
}

struct Head {
  int status = 0;
  std::optional<std::uint64_t> contentLength;
};

// One keep-alive connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_.valid()) fail("socket: " + std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail("connect: " + std::string(std::strerror(errno)));
    }
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // A GET of `target`, with a range of [first, first + length) when length > 0.
  void sendGet(const Target& target, std::uint64_t first, std::uint64_t length) {
    std::string request = "GET " + target.pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& header : target.headers) request += header + "\r\n";
    if (length > 0) {
      request += "Range: bytes=" + std::to_string(first) + "-" +
                 std::to_string(first + length - 1) + "\r\n";
    }
    request += "\r\n";
    for (std::string_view rest = request; !rest.empty();) {
      auto sent = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) fail("send: " + std::string(std::strerror(errno)));
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  Head readHead() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (pending_.size() > 65536) fail("response head too large");
      char piece[4096];
      auto got = receive(piece, sizeof piece);
      if (got == 0) fail("connection closed before the response head");
      pending_.append(piece, got);
    }
    std::string head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);

    Head parsed;
    auto space = head.find(' ');
    if (!head.starts_with("HTTP/1.") || space == std::string::npos) fail("bad status line");
    std::from_chars(head.data() + space + 1, head.data() + head.size(), parsed.status);
    for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
      auto next = head.find("\r\n", line);
      std::string_view field(head.data() + line, next - line);
      line = next + 2;
      auto colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(field.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      auto value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") {
        std::uint64_t length = 0;
        std::from_chars(value.data(), value.data() + value.size(), length);
        parsed.contentLength = length;
      } else if (name == "transfer-encoding") {
        fail("chunked answers are not expected here");
      }
    }
    if (!parsed.contentLength) fail("answer without Content-Length");
    return parsed;
  }

  // Reads and drops `length` body bytes; with a pace, no faster than
  // `bytesPerSecond`, in pieces of `pieceBytes`.
  void skipBody(std::uint64_t length, std::size_t pieceBytes, double bytesPerSecond = 0) {
    std::vector<char> piece(pieceBytes);
    std::uint64_t done = std::min<std::uint64_t>(length, pending_.size());
    pending_.erase(0, done);
    auto start = Clock::now();
    while (done < length) {
      if (bytesPerSecond > 0) {
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(done) / bytesPerSecond)));
      }
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - done));
      auto got = receive(piece.data(), want);
      if (got == 0) fail("connection closed mid-body");
      done += got;
    }
  }

 private:
  std::size_t receive(char* data, std::size_t size) {
    for (;;) {
      auto got = ::recv(fd_.get(), data, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) fail("recv: " + std::string(std::strerror(errno)));
    }
  }

  UniqueFd fd_;
  std::string pending_;  // bytes received past the last head
};

struct Options {
  Target target;
  std::uint64_t fileBytes = 0;
  int count = 500;
  std::uint64_t length = 64 * 1024;
  int streams = 32;
  std::uint64_t bytes = 256ull << 20;
  double rate = 2e6;
  double seconds = 20;
  std::vector<int> pids;
};

Options parseOptions(int argc, char** argv) {
  if (argc < 4) fail("usage: asset_client seek|streams|paced URL FILE_BYTES [options]");
  Options options;
  options.target = parseURL(argv[2]);
  options.fileBytes = std::stoull(argv[3]);
  for (int i = 4; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) fail("missing value after " + std::string(flag));
    std::string value = argv[++i];
    if (flag == "-H") {
      options.target.headers.push_back(value);
    } else if (flag == "--count") {
      options.count = std::stoi(value);
    } else if (flag == "--length") {
      options.length = std::stoull(value);
    } else if (flag == "--streams") {
      options.streams = std::stoi(value);
    } else if (flag == "--bytes") {
      options.bytes = std::stoull(value);
    } else if (flag == "--rate") {
      options.rate = std::stod(value);
    } else if (flag == "--seconds") {
      options.seconds = std::stod(value);
    } else if (flag == "--pid") {
      options.pids.push_back(std::stoi(value));
    } else {
      fail("unknown option " + std::string(flag));
    }
  }
  return options;
}

void expectStatus(const Head& head, int status, std::uint64_t length) {
  if (head.status != status || head.contentLength != length) {
    fail("unexpected answer: status " + std::to_string(head.status));
  }
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  auto index =
      static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
  return values[index];
}

// Random ranges over one connection, the same sequence on every run. The first
// few warm the connection (and the proxy's link and upstream connection) up
// and are not counted. Prints: p50 and p99 latency in microseconds.
void seek(const Options& options) {
  constexpr int kWarmUp = 5;
  if (options.fileBytes < options.length) fail("the file is smaller than one range");
  std::mt19937_64 random(13);
  std::uniform_int_distribution<std::uint64_t> offsets(0, options.fileBytes - options.length);
  Connection connection(options.target.port);
  std::vector<double> latencies;
  for (int i = 0; i < kWarmUp + options.count; ++i) {
    auto begin = Clock::now();
    connection.sendGet(options.target, offsets(random), options.length);
    auto head = connection.readHead();
    expectStatus(head, 206, options.length);
    connection.skipBody(options.length, options.length);
    if (i >= kWarmUp) latencies.push_back(Micros(Clock::now() - begin).count());
  }
  std::printf("%.1f %.1f\n", percentile(latencies, 0.5), percentile(latencies, 0.99));
}

// Runs `body(index)` on `count` threads that start together; returns the
// wall time from the start to the last one's end. A failure on any thread
// fails the run.
template <class Body>
double together(int count, Body body) {
  std::barrier start(count + 1);
  std::atomic<bool> failed{false};
  std::vector<std::jthread> threads;
  threads.reserve(count);
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        body(i);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "stream %d: %s\n", i, error.what());
        failed = true;
      }
    });
  }
  start.arrive_and_wait();
  auto begin = Clock::now();
  threads.clear();
  if (failed) fail("a stream failed");
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Streams whose ranges start at spread-out offsets, each on its own
// connection, read as fast as they come. Prints: aggregate MiB/s.
void streams(const Options& options) {
  if (options.fileBytes < options.bytes) fail("the file is smaller than one stream");
  auto stride = (options.fileBytes - options.bytes) / static_cast<std::uint64_t>(options.streams);
  auto seconds = together(options.streams, [&](int index) {
    Connection connection(options.target.port);
    connection.sendGet(options.target, stride * static_cast<std::uint64_t>(index), options.bytes);
    expectStatus(connection.readHead(), 206, options.bytes);
    connection.skipBody(options.bytes, 256 * 1024);
  });
  auto total = static_cast<double>(options.bytes) * options.streams;
  std::printf("%.1f\n", total / seconds / (1 << 20));
}

std::uint64_t residentKiB(const std::vector<int>& pids) {
  std::uint64_t total = 0;
  for (int pid : pids) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) total += std::stoull(line.substr(6));
    }
  }
  return total;
}

// Players that each read the whole file at `rate` while the resident memory
// of the given processes is sampled. Prints, in KiB: the memory before the
// players start, the highest sample of the run's second quarter, and the
// highest of its last quarter; equal halves mean memory does not grow with
// the bytes streamed.
void paced(const Options& options) {
  if (options.pids.empty()) fail("paced needs --pid");
  auto baseline = residentKiB(options.pids);
  std::atomic<bool> done{false};
  std::uint64_t early = 0, late = 0;
  auto duration = std::chrono::duration<double>(options.seconds);
  std::jthread sampler([&] {
    auto begin = Clock::now();
    while (!done) {
      auto elapsed = std::chrono::duration<double>(Clock::now() - begin) / duration;
      auto sample = residentKiB(options.pids);
      if (elapsed >= 0.25 && elapsed < 0.5) early = std::max(early, sample);
      if (elapsed >= 0.75) late = std::max(late, sample);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto playFor = static_cast<std::uint64_t>(options.rate * options.seconds);
  if (playFor > options.fileBytes) fail("the file is too small for that pace and time");
  together(options.streams, [&](int) {
    Connection connection(options.target.port);
    connection.sendGet(options.target, 0, 0);
    expectStatus(connection.readHead(), 200, options.fileBytes);
    connection.skipBody(playFor, 64 * 1024, options.rate);
  });
  done = true;
  sampler.join();
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(baseline),
              static_cast<unsigned long long>(early), static_cast<unsigned long long>(late));
}

// A loopback port that was free a moment ago, for servers that cannot
// report the one they got.
void freePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fail("no free port: " + std::string(std::strerror(errno)));
  }
  std::printf("%u\n", ntohs(address.sin_port));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "port") {
      freePort();
    } else if (command == "seek") {
      seek(parseOptions(argc, argv));
    } else if (command == "streams") {
      streams(parseOptions(argc, argv));
    } else if (command == "paced") {
      paced(parseOptions(argc, argv));
    } else {
      fail("usage: asset_client port|seek|streams|paced ...");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "asset_client: %s\n", error.what());
    return 1;
  }
  return 0;
}

// How the asset path should pull bodies out of libcurl. Runs against the
// nginx of bench/asset_proxy.sh (`bench/asset_proxy.sh transport`) and
// measures, each against the curl tool in the same run:
//   - the landed CurlTransport (driver thread, body buffer, two copies) with
//     its default and with smaller buffers, HTTP/1.1 only;
//   - transfers driven by the thread that relays them, libcurl's data copied
//     once into the relay's buffer ("pull"), or written by the write callback
//     straight to the player's socket ("push", without or with MSG_MORE), at
//     several receive sizes, with the CPU time each relay spends per GiB;
//   - resident memory of slow players, bytes pulled for a player that left,
//     and TLS session resumption across connections with and without a
//     share handle.
// Every stream is relayed to a "player" over a loopback TCP connection, as the
// proxy relays it, so the kernel copies of the real path are paid here too.
//
// Usage: asset_transport_variants HTTP_URL HTTPS_URL CA_FILE ACCESS_LOG AUTH_HEADER FILE_BYTES
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/net/curl_stream_transport.h"
#include "nimbrel/net/curl_transport.h"
#include "tests/support/unique_fd.h"

namespace {

using nimbrel::test_support::UniqueFd;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kRounds = 5;
constexpr std::size_t kRelayPiece = 256 * 1024;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// CPU time, user and system, of the calling thread or of the whole process.
double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](timeval t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Setup {
  std::string httpURL;
  std::string httpsURL;
  std::string caFile;
  std::string accessLog;
  std::string authHeader;
  std::uint64_t fileBytes = 0;
};

// A loopback TCP connection whose far end is read by a "player" thread, at
// full speed or at a pace, until the near end closes or the player leaves.
class Player {
 public:
  explicit Player(double bytesPerSecond = 0, std::uint64_t leaveAfter = 0) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      fail("player listen");
    }
    relay_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(relay_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
      fail("player connect");
    }
    int on = 1;  // as the engine's server sets on every connection
    ::setsockopt(relay_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    UniqueFd far(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    thread_ = std::jthread([this, far = std::move(far), bytesPerSecond, leaveAfter]() mutable {
      play(std::move(far), bytesPerSecond, leaveAfter);
      cpu_ = cpuSeconds(RUSAGE_THREAD);
    });
  }

  // Where the relay writes.
  [[nodiscard]] int fd() const { return relay_.get(); }
  // Closes the relay's end and waits for the player to finish.
  std::uint64_t finish() {
    relay_.reset();
    thread_.join();
    return received_;
  }
  // The CPU time the player's own reading took; known after finish().
  [[nodiscard]] double cpu() const { return cpu_; }

  // Blocking write of everything; false once the player has gone. With
  // MSG_MORE the kernel holds a partial segment back until push().
  bool send(const char* data, std::size_t size, int flags = 0) const {
    while (size > 0) {
      auto sent = ::send(relay_.get(), data, size, MSG_NOSIGNAL | flags);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  // Sends what MSG_MORE held back: setting TCP_NODELAY pushes pending data.
  void push() const {
    int on = 1;
    ::setsockopt(relay_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

 private:
  void play(UniqueFd far, double bytesPerSecond, std::uint64_t leaveAfter) {
    std::vector<char> piece(64 * 1024);
    auto start = Clock::now();
    for (;;) {
      if (leaveAfter > 0 && received_ >= leaveAfter) return;
      if (bytesPerSecond > 0) {
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(
                        Seconds(static_cast<double>(received_) / bytesPerSecond)));
      }
      auto got = ::recv(far.get(), piece.data(), piece.size(), 0);
      if (got <= 0) return;
      received_ += static_cast<std::uint64_t>(got);
    }
  }

  UniqueFd relay_;
  std::uint64_t received_ = 0;
  double cpu_ = 0;
  std::jthread thread_;
};

// --- the landed transport -------------------------------------------------------

struct LandedOptions {
  std::size_t bodyBufferBytes = 4 << 20;
  bool http2OverTls = true;
};

std::unique_ptr<nimbrel::net::CurlTransport> landedTransport(const Setup& setup,
                                                             LandedOptions options) {
  std::ifstream ca(setup.caFile);
  std::stringstream pem;
  pem << ca.rdbuf();
  return std::make_unique<nimbrel::net::CurlTransport>(nimbrel::net::CurlTransportSettings{
      .connection = {.extraCaCertificatesPem = pem.str()},
      .http2OverTls = options.http2OverTls,
      .bodyBufferBytes = options.bodyBufferBytes,
  });
}

nimbrel::net::Request request(const Setup& setup, const std::string& url,
                              const std::string& range = {}) {
  nimbrel::net::Request out;
  out.url = url;
  auto colon = setup.authHeader.find(':');
  out.headers.add(setup.authHeader.substr(0, colon), setup.authHeader.substr(colon + 2));
  if (!range.empty()) out.headers.add("Range", "bytes=" + range);
  return out;
}

// Relays one body through the landed transport; returns the bytes relayed.
std::uint64_t relayLanded(nimbrel::net::CurlTransport& transport,
                          const nimbrel::net::Request& request, Player& player) {
  auto response = transport.roundTrip(nimbrel::net::Context::background(), request);
  if (!response) fail("landed: " + response.error().detail);
  std::vector<char> piece(kRelayPiece);
  std::uint64_t total = 0;
  for (;;) {
    auto got = response->body->read(piece.data(), piece.size());
    if (!got || *got == 0 || !player.send(piece.data(), *got)) break;
    total += *got;
  }
  response->body->close();
  return total;
}

// --- the stream transport built from these measurements --------------------------

std::unique_ptr<nimbrel::net::CurlStreamTransport> streamTransport(const Setup& setup) {
  std::ifstream ca(setup.caFile);
  std::stringstream pem;
  pem << ca.rdbuf();
  return std::make_unique<nimbrel::net::CurlStreamTransport>(
      nimbrel::net::CurlStreamTransportSettings{
          .connection = {.extraCaCertificatesPem = pem.str()}});
}

// Relays one body through the stream transport's relay, as the proxy does.
void relayStream(nimbrel::net::CurlStreamTransport& transport, const nimbrel::net::Request& request,
                 Player& player) {
  auto response = transport.roundTrip(nimbrel::net::Context::background(), request);
  if (!response) fail("stream: " + response.error().detail);
  (void)response->body->relay(
      [&](std::string_view piece) { return player.send(piece.data(), piece.size()); });
  response->body->close();
}

// --- transfers driven by the relaying thread --------------------------------------

struct CurlShare {
  CurlShare() : share(curl_share_init()) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~CurlShare() { curl_share_cleanup(share); }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->locks[data].unlock();
  }
  CURLSH* share;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

struct DrivenOptions {
  long receiveBytes = 256 * 1024;
  bool push = false;  // the write callback sends to the player itself
  bool more = false;  // ... with MSG_MORE, pushed once a perform returns
  CURLSH* share = nullptr;
  bool freshConnection = false;
};

// One transfer on its own multi handle, driven by the thread that reads it.
class DrivenTransfer {
 public:
  DrivenTransfer(const Setup& setup, const std::string& url, const std::string& range,
                 DrivenOptions options, Player& player)
      : multi_(curl_multi_init()), easy_(curl_easy_init()), player_(player), options_(options) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, options.receiveBytes);
    curl_easy_setopt(easy_, CURLOPT_CAINFO, setup.caFile.c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (options.share) curl_easy_setopt(easy_, CURLOPT_SHARE, options.share);
    if (options.freshConnection) curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    headers_ = curl_slist_append(headers_, setup.authHeader.c_str());
    if (!range.empty()) headers_ = curl_slist_append(headers_, ("Range: bytes=" + range).c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_multi_add_handle(multi_, easy_);
  }
  ~DrivenTransfer() {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  // Pull: fills `destination` with what libcurl delivers next; a delivery
  // that does not fit pauses the transfer until the next read.
  std::size_t read(char* destination, std::size_t size) {
    destination_ = destination;
    room_ = size;
    filled_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);  // redelivers the held data at once
    }
    while (filled_ == 0 && drive()) {
    }
    destination_ = nullptr;
    return filled_;
  }

  // Push: runs the transfer to its end, the callback writing to the player.
  void run() {
    while (drive()) {
    }
  }

 private:
  bool drive() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    if (options_.more) player_.push();
    if (running == 0 || failed_ || paused_) return false;
    if (filled_ > 0) return true;
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    return true;
  }

  static size_t onData(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<DrivenTransfer*>(self);
    auto length = size * count;
    if (transfer.options_.push) {
      int flags = transfer.options_.more ? MSG_MORE : 0;
      if (!transfer.player_.send(data, length, flags)) transfer.failed_ = true;
      return transfer.failed_ ? 0 : length;
    }
    if (length > transfer.room_ - transfer.filled_) {
      if (transfer.filled_ == 0) return 0;  // a relay buffer smaller than a delivery
      transfer.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::memcpy(transfer.destination_ + transfer.filled_, data, length);
    transfer.filled_ += length;
    return length;
  }

  CURLM* multi_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  Player& player_;
  DrivenOptions options_;
  char* destination_ = nullptr;
  std::size_t room_ = 0;
  std::size_t filled_ = 0;
  bool paused_ = false;
  bool failed_ = false;
};

std::uint64_t relayDriven(const Setup& setup, const std::string& url, const std::string& range,
                          DrivenOptions options, Player& player) {
  DrivenTransfer transfer(setup, url, range, options, player);
  if (options.push) {
    transfer.run();
    return 0;
  }
  std::vector<char> piece(std::max<std::size_t>(kRelayPiece, options.receiveBytes));
  std::uint64_t total = 0;
  while (auto got = transfer.read(piece.data(), piece.size())) {
    if (!player.send(piece.data(), got)) break;
    total += got;
  }
  return total;
}

// --- measurements ---------------------------------------------------------------

double curlToolSeconds(const Setup& setup) {
  auto command = "curl -s -o /dev/null -w '%{time_total}' -H '" + setup.authHeader + "' '" +
                 setup.httpURL + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) fail("popen");
  char text[64] = {};
  auto got = std::fread(text, 1, sizeof text - 1, pipe);
  text[got] = '\0';
  pclose(pipe);
  return std::stod(text);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One 1 GiB relay per variant per round, interleaved with the curl tool. The
// CPU a relay spends is the process's, less what its player spent reading.
void throughput(const Setup& setup) {
  using Relay = std::function<void(Player&)>;
  auto landed = landedTransport(setup, {});
  auto landedSmall = landedTransport(setup, {.bodyBufferBytes = 256 * 1024, .http2OverTls = false});
  auto stream = streamTransport(setup);
  auto whole = request(setup, setup.httpURL);
  std::vector<std::pair<std::string, Relay>> variants = {
      {"CurlStreamTransport relay (1 MiB receive, 256 KiB writes)",
       [&](Player& p) { relayStream(*stream, whole, p); }},
      {"landed CurlTransport (4 MiB buffer, 1 MiB receive)",
       [&](Player& p) { relayLanded(*landed, whole, p); }},
      {"landed CurlTransport, 256 KiB buffer, HTTP/1.1",
       [&](Player& p) { relayLanded(*landedSmall, whole, p); }},
  };
  for (long receive : {64L * 1024, 256L * 1024, 1024L * 1024}) {
    auto label = std::to_string(receive / 1024) + " KiB receive";
    variants.emplace_back("pull, one copy, " + label, [&setup, receive](Player& p) {
      relayDriven(setup, setup.httpURL, {}, {.receiveBytes = receive}, p);
    });
    variants.emplace_back("push from the write callback, " + label, [&setup, receive](Player& p) {
      relayDriven(setup, setup.httpURL, {}, {.receiveBytes = receive, .push = true}, p);
    });
  }
  variants.emplace_back("push with MSG_MORE, 1024 KiB receive", [&setup](Player& p) {
    relayDriven(setup, setup.httpURL, {}, {.receiveBytes = 1 << 20, .push = true, .more = true}, p);
  });

  std::vector<double> curl;
  std::map<std::string, std::vector<double>> seconds, cpu;
  auto gibs = static_cast<double>(setup.fileBytes) / (1 << 30);
  for (int round = 0; round < kRounds; ++round) {
    curl.push_back(curlToolSeconds(setup));
    for (auto& [label, relay] : variants) {
      Player player;
      auto begin = Clock::now();
      auto cpuBefore = cpuSeconds(RUSAGE_SELF);
      relay(player);
      auto received = player.finish();
      seconds[label].push_back(Seconds(Clock::now() - begin).count());
      cpu[label].push_back((cpuSeconds(RUSAGE_SELF) - cpuBefore - player.cpu()) / gibs);
      if (received != setup.fileBytes) fail(label + ": short body");
    }
  }
  std::printf("\none 1 GiB stream relayed to a loopback player, median of %d rounds\n", kRounds);
  std::printf("%-58s %8s %8s %10s\n", "", "GiB/s", "/ curl", "CPU s/GiB");
  std::printf("%-58s %8.2f %8.2f %10s\n", "curl tool, straight to /dev/null", gibs / median(curl),
              1.0, "-");
  for (auto& [label, relay] : variants) {
    auto s = median(seconds[label]);
    std::printf("%-58s %8.2f %8.2f %10.3f\n", label.c_str(), gibs / s, median(curl) / s,
                median(cpu[label]));
  }
}

std::uint64_t residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// 16 players reading at 2 MB/s for 6 s; resident memory of this process.
void memory(const Setup& setup) {
  constexpr int kStreams = 16;
  constexpr double kRate = 2e6;
  constexpr auto kPlay = std::chrono::seconds(6);
  auto playBytes = static_cast<std::uint64_t>(kRate * 6);
  auto landed = landedTransport(setup, {});
  auto landedSmall = landedTransport(setup, {.bodyBufferBytes = 256 * 1024, .http2OverTls = false});
  auto whole = request(setup, setup.httpURL);
  auto stream = streamTransport(setup);
  std::vector<std::pair<std::string, std::function<void(Player&)>>> variants = {
      {"CurlStreamTransport relay", [&](Player& p) { relayStream(*stream, whole, p); }},
      {"landed CurlTransport", [&](Player& p) { relayLanded(*landed, whole, p); }},
      {"landed, 256 KiB buffer", [&](Player& p) { relayLanded(*landedSmall, whole, p); }},
      {"pull, 256 KiB receive",
       [&](Player& p) { relayDriven(setup, setup.httpURL, {}, {.receiveBytes = 256 * 1024}, p); }},
      {"push, 256 KiB receive",
       [&](Player& p) {
         relayDriven(setup, setup.httpURL, {}, {.receiveBytes = 256 * 1024, .push = true}, p);
       }},
  };
  std::printf("\n%d players at 2 MB/s for 6 s: growth of resident memory per stream\n", kStreams);
  for (auto& [label, relay] : variants) {
    auto before = residentKiB();
    std::uint64_t peak = before;
    std::vector<std::jthread> relays;
    relays.reserve(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      relays.emplace_back([&relay, playBytes] {
        Player player(kRate, playBytes);
        relay(player);
        player.finish();
      });
    }
    auto end = Clock::now() + kPlay;
    while (Clock::now() < end) {
      peak = std::max(peak, residentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    relays.clear();
    std::printf("%-58s %8.2f MiB\n", label.c_str(),
                static_cast<double>(peak - before) / kStreams / 1024);
  }
}

// nginx's count of body bytes sent on the last `lines` log lines.
std::uint64_t bytesSentAtOrigin(const Setup& setup, std::size_t lines) {
  std::ifstream log(setup.accessLog);
  std::vector<std::string> all;
  for (std::string line; std::getline(log, line);) all.push_back(line);
  std::uint64_t total = 0;
  for (auto i = all.size() - std::min(lines, all.size()); i < all.size(); ++i) {
    std::istringstream fields(all[i]);
    std::string connection, requests, method, status;
    std::uint64_t sent = 0;
    fields >> connection >> requests >> method >> status >> sent;
    total += sent;
  }
  return total;
}

// A player that takes 1 MiB and leaves: what upstream sent beyond it.
void departed(const Setup& setup) {
  constexpr std::uint64_t kTaken = 1 << 20;
  auto landed = landedTransport(setup, {});
  auto stream = streamTransport(setup);
  auto whole = request(setup, setup.httpURL);
  std::vector<std::pair<std::string, std::function<void(Player&)>>> variants = {
      {"CurlStreamTransport relay", [&](Player& p) { relayStream(*stream, whole, p); }},
      {"landed CurlTransport", [&](Player& p) { relayLanded(*landed, whole, p); }},
      {"pull, 256 KiB receive",
       [&](Player& p) { relayDriven(setup, setup.httpURL, {}, {.receiveBytes = 256 * 1024}, p); }},
  };
  std::printf("\na player that leaves after 1 MiB: bytes nginx sent that nobody read\n");
  for (auto& [label, relay] : variants) {
    Player player(0, kTaken);
    relay(player);
    auto received = player.finish();
    // nginx writes its log line once the connection is torn down.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto sent = bytesSentAtOrigin(setup, 1);
    std::printf("%-58s %8.2f MiB\n", label.c_str(),
                static_cast<double>(sent - std::min(sent, received)) / (1 << 20));
  }
}

// Seeks that abandon their stream, as a player's do: each range opens a new
// connection. Counts resumed TLS sessions at nginx.
void tlsResumption(const Setup& setup) {
  constexpr int kSeeks = 60;
  auto resumedAtOrigin = [&] {
    std::ifstream log(setup.accessLog);
    std::vector<std::string> all;
    for (std::string line; std::getline(log, line);) all.push_back(line);
    int resumed = 0;
    for (auto i = all.size() - std::min<std::size_t>(kSeeks, all.size()); i < all.size(); ++i) {
      if (all[i].ends_with(" r")) ++resumed;
    }
    return resumed;
  };
  auto timed = [&](const std::string& label, const std::function<void(int)>& seekOnce) {
    auto begin = Clock::now();
    for (int i = 0; i < kSeeks; ++i) seekOnce(i);
    auto perSeek = Seconds(Clock::now() - begin).count() / kSeeks * 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("%-58s %5d of %d %8.2f ms\n", label.c_str(), resumedAtOrigin(), kSeeks, perSeek);
  };
  auto range = [](int i) {
    auto first = static_cast<std::uint64_t>(i) * 7919 * 65536 % (1ull << 29);
    return std::to_string(first) + "-" + std::to_string(first + (4 << 20) - 1);
  };

  std::printf("\n%d seeks over TLS, each abandoning its stream: sessions resumed, time per seek\n",
              kSeeks);
  auto landed = landedTransport(setup, {.http2OverTls = false});
  timed("landed CurlTransport, HTTP/1.1", [&](int i) {
    auto response = landed->roundTrip(nimbrel::net::Context::background(),
                                      request(setup, setup.httpsURL, range(i)));
    if (!response) fail("landed TLS: " + response.error().detail);
    char piece[16384];
    (void)response->body->read(piece, sizeof piece);
  });
  auto drivenSeek = [&](CURLSH* share) {
    return [&setup, &range, share](int i) {
      Player player(0, 16384);
      DrivenTransfer transfer(setup, setup.httpsURL, range(i), {.share = share}, player);
      char piece[16384];
      (void)transfer.read(piece, sizeof piece);
      player.finish();
    };
  };
  timed("driven, a new multi handle per seek, no share", drivenSeek(nullptr));
  CurlShare share;
  timed("driven, a new multi handle per seek, sessions shared", drivenSeek(share.share));
  auto stream = streamTransport(setup);
  timed("CurlStreamTransport", [&](int i) {
    auto response = stream->roundTrip(nimbrel::net::Context::background(),
                                      request(setup, setup.httpsURL, range(i)));
    if (!response) fail("stream TLS: " + response.error().detail);
    char piece[16384];
    (void)response->body->read(piece, sizeof piece);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(
        stderr,
        "usage: asset_transport_variants HTTP_URL HTTPS_URL CA_FILE ACCESS_LOG AUTH_HEADER "
        "FILE_BYTES\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Setup setup{argv[1], argv[2], argv[3], argv[4], argv[5], std::stoull(argv[6])};
  try {
    throughput(setup);
    memory(setup);
    departed(setup);
    tlsResumption(setup);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "asset_transport_variants: %s\n", error.what());
    return 1;
  }
  return 0;
}

// The far-drive benchmark's relay: what it adds to a connection, how it cuts
// one, and what it counts. Times are checked with generous room above the
// round trips they must cost, never below.
#include "bench/far_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_http_server.h"
#include "tests/support/server_process.h"
#include "tests/support/sockets.h"

namespace nimbrel::bench {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::Reply;
using test_support::UniqueFd;
using Clock = std::chrono::steady_clock;

class RunningRelay {
 public:
  explicit RunningRelay(RelaySettings settings)
      : relay_(settings), thread_([this] { relay_.run(); }) {}
  ~RunningRelay() {
    relay_.stop();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port(std::size_t i = 0) const { return relay_.ports().at(i); }

  struct Line {
    std::uint64_t port, pulled, delivered, accepted, open, peak, streams;
  };
  // One answer of the control port: a line per listener.
  [[nodiscard]] std::vector<Line> stats() const {
    auto fd = connectTo(relay_.controlPort());
    std::string text;
    char piece[512];
    for (ssize_t got; (got = ::recv(fd.get(), piece, sizeof piece, 0)) > 0;)
      text.append(piece, got);
    std::vector<Line> lines;
    std::istringstream in(text);
    for (Line l{};
         in >> l.port >> l.pulled >> l.delivered >> l.accepted >> l.open >> l.peak >> l.streams;) {
      lines.push_back(l);
    }
    return lines;
  }

  static UniqueFd connectTo(std::uint16_t port) {
    auto fd = test_support::tcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

 private:
  Relay relay_;
  std::thread thread_;
};

void sendGet(const UniqueFd& fd, std::string_view path) {
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: relay\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), test_support::kSendFlags),
            static_cast<ssize_t>(request.size()));
}

enum class End { wanted, eof, reset, silence };

struct Received {
  std::uint64_t bytes = 0;
  End end = End::wanted;
  Clock::time_point first;
};

// Reads until `wanted` bytes came, the peer closed or reset, or nothing came
// for `quiet`.
Received receive(const UniqueFd& fd, std::uint64_t wanted, std::chrono::milliseconds quiet = 5s) {
  timeval timeout{.tv_sec = quiet.count() / 1000, .tv_usec = quiet.count() % 1000 * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Received received;
  std::vector<char> piece(64 * 1024);
  while (received.bytes < wanted) {
    auto size = std::min<std::uint64_t>(piece.size(), wanted - received.bytes);
    auto got = ::recv(fd.get(), piece.data(), size, 0);
    if (got > 0 && received.bytes == 0) received.first = Clock::now();
    if (got > 0) {
      received.bytes += static_cast<std::uint64_t>(got);
    } else if (got == 0) {
      received.end = End::eof;
      break;
    } else {
      received.end = errno == ECONNRESET ? End::reset : End::silence;
      break;
    }
  }
  return received;
}

// One whole answer: its head, then the body its Content-Length gives.
Received receiveAnswer(const UniqueFd& fd) {
  std::string head;
  Received received;
  char byte;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 16384 || ::recv(fd.get(), &byte, 1, 0) != 1) {
      ADD_FAILURE() << "no whole head: " << head;
      return received;
    }
    if (head.empty()) received.first = Clock::now();
    head += byte;
  }
  auto at = head.find("Content-Length: ");
  std::uint64_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
  auto body = receive(fd, length);
  received.bytes = head.size() + body.bytes;
  received.end = body.end;
  return received;
}

TEST(FarRelay, ACrossingCostsItsRoundTrips) {
  constexpr auto kRtt = 200ms;
  FakeHttpServer drive;
  drive.on("GET", "/", Reply(200).body("hello"));
  RunningRelay relay({.target = drive.port(), .rtt = kRtt});

  auto start = Clock::now();
  auto fd = RunningRelay::connectTo(relay.port());
  sendGet(fd, "/");
  auto cold = receiveAnswer(fd);
  ASSERT_EQ(cold.end, End::wanted);
  // The handshake and the request: two round trips.
  EXPECT_GE(cold.first - start, 2 * kRtt);
  EXPECT_LT(cold.first - start, 2 * kRtt + kRtt / 2);

  start = Clock::now();
  sendGet(fd, "/");
  auto warm = receiveAnswer(fd);
  ASSERT_EQ(warm.end, End::wanted);
  EXPECT_GE(warm.first - start, kRtt);
  EXPECT_LT(warm.first - start, kRtt + kRtt / 2);
}

constexpr std::uint64_t kCut = 300'000;

TEST(FarRelay, CutsEachConnectionAfterItsBytes) {
  constexpr std::uint64_t kBody = 1 << 20;
  struct Case {
    std::string name;
    std::function<void(RelaySettings&)> set;
    std::optional<std::uint64_t> bytes;  // none: the whole answer
    End end;
  };
  std::vector<Case> cases = {
      {"none: the server's own close arrives", [](RelaySettings&) {}, std::nullopt, End::eof},
      {"reset", [](RelaySettings& s) { s.resetAfter = kCut; }, kCut, End::reset},
      {"close", [](RelaySettings& s) { s.closeAfter = kCut; }, kCut, End::eof},
      {"stall", [](RelaySettings& s) { s.stallAfter = kCut; }, kCut, End::silence},
  };
  FakeHttpServer drive;
  drive.on("GET", "/", Reply(200).generatedBody(kBody).closeConnection());
  auto whole = [&] {
    auto fd = RunningRelay::connectTo(drive.port());
    sendGet(fd, "/");
    return receive(fd, 2 * kBody).bytes;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelaySettings settings{.target = drive.port(), .rtt = 2ms};
    c.set(settings);
    RunningRelay relay(settings);
    auto fd = RunningRelay::connectTo(relay.port());
    sendGet(fd, "/");
    auto received = receive(fd, 2 * kBody, 500ms);
    if (c.end == End::reset) {
      // As on any path, a reset may overtake bytes the client has not read yet.
      EXPECT_LE(received.bytes, kCut);
    } else {
      EXPECT_EQ(received.bytes, c.bytes.value_or(whole));
    }
    EXPECT_EQ(received.end, c.end);
  }
}

// Each connection has a cap of its own: two at once take as long as one.
TEST(FarRelay, CapsEachConnectionsRate) {
  constexpr std::uint64_t kBody = 400'000;
  constexpr double kRate = 2e6;
  FakeHttpServer drive;
  drive.on("GET", "/", Reply(200).generatedBody(kBody));
  RunningRelay relay({.target = drive.port(), .rtt = 2ms, .rate = kRate});
  auto start = Clock::now();
  auto first = RunningRelay::connectTo(relay.port());
  auto second = RunningRelay::connectTo(relay.port());
  sendGet(first, "/");
  sendGet(second, "/");
  std::thread other([&] { EXPECT_EQ(receiveAnswer(second).end, End::wanted); });
  EXPECT_EQ(receiveAnswer(first).end, End::wanted);
  other.join();
  auto paced = std::chrono::duration<double>(static_cast<double>(kBody) / kRate);
  EXPECT_GE(Clock::now() - start, paced * 0.9);
  EXPECT_LT(Clock::now() - start, paced * 1.6);
}

TEST(FarRelay, CountsWhatItCarriesByListener) {
  constexpr std::uint64_t kBody = 1 << 20;
  FakeHttpServer drive;
  drive.on("GET", "/big", Reply(200).generatedBody(kBody));
  drive.on("GET", "/small", Reply(200).body("small"));
  // Capped, so that the body is seen in flight.
  RunningRelay relay({.target = drive.port(), .rtt = 2ms, .listeners = 2, .rate = 4e6});

  auto big = RunningRelay::connectTo(relay.port(0));
  auto small = RunningRelay::connectTo(relay.port(0));
  sendGet(small, "/small");
  auto smallAnswer = receiveAnswer(small);
  ASSERT_EQ(smallAnswer.end, End::wanted);
  sendGet(big, "/big");
  auto bigAnswer = receiveAnswer(big);
  ASSERT_EQ(bigAnswer.end, End::wanted);

  auto lines = relay.stats();
  ASSERT_EQ(lines.size(), 2u);
  const auto& used = lines[0];
  EXPECT_EQ(used.port, relay.port(0));
  EXPECT_EQ(used.delivered, smallAnswer.bytes + bigAnswer.bytes);
  EXPECT_EQ(used.pulled, used.delivered);
  EXPECT_EQ(used.accepted, 2u);
  EXPECT_EQ(used.open, 2u);
  EXPECT_EQ(used.peak, 2u);
  EXPECT_EQ(used.streams, 1u);  // the small answer carried no body worth the name
  EXPECT_EQ(lines[1].accepted, 0u);
  // Done, the connections are open but carry nothing.
  EXPECT_EQ(relay.stats()[0].streams, 0u);

  small.reset();
  big.reset();
  ASSERT_TRUE(test_support::pollUntil(5s, [&] { return relay.stats()[0].open == 0; }));
  // Each answer restarts the peaks from what is open.
  EXPECT_EQ(relay.stats()[0].peak, 0u);
}

// A client that stops reading holds the server back: the relay takes no more
// than its bound and what the sockets' buffers hold.
TEST(FarRelay, BoundsWhatItTakesFromTheServer) {
  constexpr std::uint64_t kBody = 256ull << 20;
  FakeHttpServer drive;
  drive.on("GET", "/", Reply(200).generatedBody(kBody));
  RunningRelay relay({.target = drive.port(), .rtt = 2ms, .inFlight = 64 * 1024});
  auto fd = RunningRelay::connectTo(relay.port());
  sendGet(fd, "/");
  std::uint64_t last = 0;
  int steady = 0;
  ASSERT_TRUE(test_support::pollUntil(10s, [&] {
    auto pulled = relay.stats()[0].pulled;
    steady = pulled == last && pulled > 0 ? steady + 1 : 0;
    last = pulled;
    return steady >= 20;  // 200 ms without a byte more
  }));
  EXPECT_LT(last, 32ull << 20);
}

}  // namespace
}  // namespace nimbrel::bench

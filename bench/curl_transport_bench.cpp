// Pulling a 1 GiB body from a local server through CurlTransport, against the
// curl tool fetching the same URL in the same run.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "nimbrel/net/curl_transport.h"
#include "tests/support/fake_http_server.h"

namespace {

using Seconds = std::chrono::duration<double>;
constexpr std::uint64_t kBodyBytes = 1ull << 30;
constexpr int kRounds = 5;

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
  nimbrel::test_support::FakeHttpServer server;
  server.on("GET", "/big",
            nimbrel::test_support::Reply(200).generatedBody(kBodyBytes).pieceSize(1 << 20));
  auto url = server.url("/big");
  nimbrel::net::CurlTransport transport;

  double bestCurl = 1e9, bestOurs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto curl = curlToolSeconds(url);
    auto ours = transportSeconds(transport, url);
    if (curl <= 0 || ours <= 0) {
      std::fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
    std::printf("round %d: curl %.3f s (%.2f GiB/s), CurlTransport %.3f s (%.2f GiB/s)\n", round,
                curl, gibPerSecond(curl), ours, gibPerSecond(ours));
    bestCurl = std::min(bestCurl, curl);
    bestOurs = std::min(bestOurs, ours);
  }
  std::printf("best of %d: curl %.2f GiB/s, CurlTransport %.2f GiB/s, ratio %.2f\n", kRounds,
              gibPerSecond(bestCurl), gibPerSecond(bestOurs), bestCurl / bestOurs);
  return 0;
}

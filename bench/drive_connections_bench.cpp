// How many connections the drive transport (CurlTransport) opens for bursts of
// WebDAV listings, and how many of them resume a TLS session, counted in the
// access log of nginx serving over HTTPS with HTTP/2 and with HTTP/1.1. Each
// case runs on a fresh transport and a fresh server, five times; the figures
// are medians, beside the fewest connections that could carry the burst.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/net/curl_transport.h"
#include "tests/support/nginx_webdav.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::net::Context;
using nimbrel::net::CurlTransport;
using nimbrel::test_support::NginxWebdav;
using nimbrel::test_support::pollUntil;
using nimbrel::test_support::TempDir;

const NginxWebdav::Options kLogin{.username = "bench", .password = "bench"};
constexpr int kRuns = 5;
constexpr int kBurst = 20;
constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\"><d:prop>"
    "<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getlastmodified/>"
    "<d:creationdate/></d:prop></d:propfind>";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// One PROPFIND of depth 1 of the served folder, read to its end.
void listOnce(CurlTransport& transport, const NginxWebdav& server) {
  nimbrel::net::Request request{.method = "PROPFIND", .url = server.url("/")};
  request.headers.set("Authorization", "Basic YmVuY2g6YmVuY2g=");  // kLogin
  request.headers.set("Depth", "1");
  request.headers.set("Content-Type", "application/xml; charset=utf-8");
  request.body = kPropfindBody;
  auto response = transport.roundTrip(Context::background(), request);
  if (!response) fail("PROPFIND: " + response.error().detail);
  if (response->status != 207) fail("PROPFIND answered " + std::to_string(response->status));
  if (!nimbrel::net::readPrefix(*response->body, 1 << 20)) fail("PROPFIND body unreadable");
}

void burst(CurlTransport& transport, const NginxWebdav& server, int count) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  std::vector<std::exception_ptr> failures(count);
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      try {
        listOnce(transport, server);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// The log so far, once every request made has its line.
NginxWebdav::Traffic logged(const NginxWebdav& server, std::size_t requests) {
  NginxWebdav::Traffic traffic;
  if (!pollUntil(std::chrono::seconds(5), [&] {
        traffic = server.traffic();
        return traffic.requests >= requests;
      })) {
    fail("nginx logged " + std::to_string(traffic.requests) + " of " + std::to_string(requests) +
         " requests");
  }
  return traffic;
}

struct Counts {
  std::size_t connections = 0;
  std::size_t resumed = 0;
};

struct Case {
  std::string label;
  NginxWebdav::Wire wire;
  // Runs on a fresh transport and server; returns what its measured part opened.
  std::function<Counts(CurlTransport&, const NginxWebdav&)> measure;
  std::string fewest;
};

// Opened and resumed during `step`, which makes `requests` requests.
Counts during(const NginxWebdav& server, std::size_t requests, const std::function<void()>& step) {
  auto before = server.traffic();
  step();
  auto after = logged(server, before.requests + requests);
  return {after.connections - before.connections,
          after.resumedConnections - before.resumedConnections};
}

std::size_t median(std::vector<std::size_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void run(const fs::path& folder, const Case& c) {
  std::vector<std::size_t> connections, resumed;
  for (int run = 0; run < kRuns; ++run) {
    NginxWebdav server(folder, kLogin, c.wire);
    CurlTransport transport({.connection = {.extraCaCertificatesPem = server.certificatePem()}});
    auto counts = c.measure(transport, server);
    connections.push_back(counts.connections);
    resumed.push_back(counts.resumed);
  }
  std::printf("%-62s %11zu %8zu %9s\n", c.label.c_str(), median(connections), median(resumed),
              c.fewest.c_str());
}

}  // namespace

int main() try {
  TempDir folder;
  for (int i = 0; i < 100; ++i) {
    std::ofstream(folder.path() / ("episode " + std::to_string(i) + ".mkv")) << i;
  }

  const NginxWebdav::Wire http2{.tls = true, .http2 = true};
  const NginxWebdav::Wire http11{.tls = true};
  auto burstOnly = [](CurlTransport& transport, const NginxWebdav& server) {
    return during(server, kBurst, [&] { burst(transport, server, kBurst); });
  };
  auto oneByOne = [](int count) {
    return [count](CurlTransport& transport, const NginxWebdav& server) {
      return during(server, count, [&] {
        for (int i = 0; i < count; ++i) listOnce(transport, server);
      });
    };
  };
  // One listing, then `count` more, each after the server has closed the
  // connection the last one left idle.
  auto afterIdle = [](int count) {
    return [count](CurlTransport& transport, const NginxWebdav& server) {
      listOnce(transport, server);
      return during(server, count, [&] {
        for (int i = 0; i < count; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          listOnce(transport, server);
        }
      });
    };
  };
  // Warms up with `warmUp` listings one by one, then measures a burst.
  auto burstAfter = [&](int warmUp) {
    return [&, warmUp](CurlTransport& transport, const NginxWebdav& server) {
      (void)oneByOne(warmUp)(transport, server);
      return burstOnly(transport, server);
    };
  };
  const std::vector<Case> cases = {
      {"HTTP/2: 20 at once on a fresh transport", http2, burstOnly, "1"},
      {"HTTP/2, 4 streams a connection: 20 at once",
       {.tls = true, .http2 = true, .maxStreams = 4},
       burstOnly,
       "5"},
      {"HTTP/2: 20 at once after 20 one by one that ended in GOAWAY",
       {.tls = true, .http2 = true, .requestsPerConnection = kBurst},
       burstAfter(kBurst),
       "1"},
      {"HTTP/1.1: 20 at once after one listing", http11, burstAfter(1), "up to 20"},
      {"HTTP/1.1, server closes after each answer: 10 one by one",
       {.tls = true, .requestsPerConnection = 1},
       oneByOne(10),
       "10"},
      {"HTTP/1.1, server closes idle connections: 3, each after 1.5 s",
       {.tls = true, .idleSeconds = 1},
       afterIdle(3),
       "3"},
      {"HTTP/2, server closes idle connections: 3, each after 1.5 s",
       {.tls = true, .http2 = true, .idleSeconds = 1},
       afterIdle(3),
       "3"},
  };

  std::printf("nginx over TLS, %d runs each, medians: connections opened, of them resumed\n",
              kRuns);
  std::printf("%-62s %11s %8s %9s\n", "case", "connections", "resumed", "fewest");
  for (const auto& c : cases) run(folder.path(), c);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "drive_connections_bench: %s\n", e.what());
  return 1;
}

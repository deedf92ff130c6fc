// The engine as bench/far_drive.sh needs it for the Quark and Baidu rows: the
// server record, front door and HTTP server wired as the nimbrel program
// wires them, with the drives' endpoints taken from the command line instead
// of the build's configuration, so that they name the benchmark's fakes.
//
//   far_engine QUARK_API_BASE QUARK_WEB_ORIGIN QUARK_COOKIE_DOMAIN BAIDU_API_BASE
//
// The secret comes from TESSARY_CLOUD_SECRET, as for the engine. It prints
// the engine's port announcement and serves until SIGINT or SIGTERM.
#include <signal.h>
#include <stdlib.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/stop_signals.h"
#include "nimbrel/capacity.h"
#include "nimbrel/connectors.h"
#include "nimbrel/front_door.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/net/tcp_listener.h"
#include "nimbrel/server.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const char* secret = std::getenv("TESSARY_CLOUD_SECRET");
  if (argc != 5 || !secret) {
    std::fputs(
        "usage: TESSARY_CLOUD_SECRET=... far_engine QUARK_API_BASE QUARK_WEB_ORIGIN "
        "QUARK_COOKIE_DOMAIN BAIDU_API_BASE\n",
        stderr);
    return 2;
  }
  // Before any thread starts, so the signals wait for sigwait below.
  const sigset_t stop = blockStopSignals();

  auto listener = nimbrel::net::TcpListener::open("127.0.0.1", 0);
  if (!listener) {
    std::fputs("far_engine: cannot open a local port\n", stderr);
    return 1;
  }
  auto capacity = nimbrel::capacityFor(nimbrel::raiseDescriptorLimit());
  auto state = nimbrel::newServer(secret, capacity);
  unsetenv("TESSARY_CLOUD_SECRET");
  state->baseURL = "http://127.0.0.1:" + std::to_string(listener->port());
  nimbrel::DriveSettings drives;
  drives.quark = {.apiBase = argv[1], .webOrigin = argv[2], .cookieDomain = argv[3]};
  drives.baidu.api = argv[4];
  // As the build derives it from its own API base: the bare host name.
  auto baiduAPI = boost::urls::parse_uri(drives.baidu.api);
  if (baiduAPI) drives.baidu.downloadUserAgent = baiduAPI->host();
  drives.downloads = &state->assets.downloads;
  state->connectors = nimbrel::providerConnectors(drives);

  // The engine program's own settings.
  nimbrel::net::HttpServerSettings settings{.headerTimeout = 5s,
                                            .requestTimeout = 15s,
                                            .idleTimeout = 60s,
                                            .answerStallTimeout = 60s,
                                            .maxHeaderBytes = 16384,
                                            .maxConnections = capacity.connections};
  nimbrel::net::HttpServer http(nimbrel::handler(*state), settings);
  std::thread stopper([&] {
    int received = 0;
    sigwait(&stop, &received);
    http.shutdown(nimbrel::net::Clock::now() + 2s);
  });
  std::printf("{\"port\":%u}\n", static_cast<unsigned>(listener->port()));
  std::fflush(stdout);
  if (!http.serve(*listener)) {
    std::fputs("far_engine: serving failed\n", stderr);
    std::_Exit(1);  // the stopper waits for a signal that will not come
  }
  stopper.join();
  return 0;
}

// nimbrel: the loopback HTTP engine the host application starts as a child.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "nimbrel/capacity.h"
#include "nimbrel/flags.h"
#include "nimbrel/front_door.h"
#include "nimbrel/net/ascii.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/net/tcp_listener.h"
#include "nimbrel/server.h"
#include "nimbrel/stop_signal.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kSecretVariable = "TESSARY_CLOUD_SECRET";
constexpr std::size_t kMinSecretBytes = 16;
constexpr auto kShutdownGrace = 2s;
// Handlers honour their cancelled context within tens of milliseconds: the
// last part of the grace is theirs to wind down in.
constexpr auto kCutReaction = 100ms;

const nimbrel::net::HttpServerSettings kServerSettings = {
    .headerTimeout = 5s,
    .requestTimeout = 15s,
    .idleTimeout = 60s,
    .answerStallTimeout = 60s,
    .maxHeaderBytes = 16384,
};
// Every request carries the secret in its head; half the head is left for
// the rest of it (a proxy URL with its ids and path, a player's own headers).
const std::size_t kMaxSecretBytes = kServerSettings.maxHeaderBytes / 2;

int fail(const char* message, int status) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  return status;
}

// Reads the secret and removes it from the environment. The entry's bytes are
// wiped too: unsetting alone leaves them where the process's environment
// started, readable by anyone who may inspect the process.
std::string takeSecret() {
  std::string secret;
  char* entry = nullptr;
  auto nameLength = std::strlen(kSecretVariable);
  for (char** variable = environ; variable && *variable; ++variable) {
    if (std::strncmp(*variable, kSecretVariable, nameLength) == 0 &&
        (*variable)[nameLength] == '=') {
      entry = *variable;
      secret = entry + nameLength + 1;
      break;
    }
  }
  unsetenv(kSecretVariable);
  if (entry) std::memset(entry, 0, std::strlen(entry));
  return secret;
}

// Whether a client can present the secret at all, as "Bearer " and the
// secret in a header value: such a value holds no control byte but a tab,
// parsers strip the spaces and tabs at its end, and any at the secret's start
// would read as part of the gap after "Bearer", which may be of any width.
bool presentable(std::string_view secret) {
  return nimbrel::net::isFieldValue(secret) && nimbrel::net::trimmed(secret) == secret;
}

// Waits for the stop signal, checking the parent once a second, then shuts
// the server down gracefully. False when a connection still runs once the
// grace is over.
bool watch(nimbrel::StopSignal& stop, nimbrel::net::HttpServer& http, bool watchParent,
           pid_t initialParent) {
  auto tick = std::chrono::steady_clock::now() + 1s;
  while (!stop.waitUntil(tick)) {
    tick += 1s;
    if (watchParent && (initialParent == 1 || getppid() != initialParent)) stop.stop();
  }
  auto end = nimbrel::net::Clock::now() + kShutdownGrace;
  return http.shutdown(end - kCutReaction, end);
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that a signal during start-up ends in an orderly stop.
  nimbrel::StopSignal stop;
  std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  auto parsed = nimbrel::parseFlags(arguments);
  if (std::holds_alternative<nimbrel::HelpRequested>(parsed)) {
    std::fputs(nimbrel::flagSummary().c_str(), stderr);
    return 0;
  }
  if (auto* error = std::get_if<nimbrel::FlagError>(&parsed)) {
    std::fprintf(stderr, "%s\n%s", error->message.c_str(), nimbrel::flagSummary().c_str());
    return 2;
  }
  auto flags = std::get<nimbrel::Flags>(parsed);

  auto secret = takeSecret();
  if (secret.size() < kMinSecretBytes || secret.size() > kMaxSecretBytes || !presentable(secret) ||
      static_cast<std::uint64_t>(flags.port) > 65535) {
    return fail("Nimbrel configuration is invalid.", 2);
  }
  auto listener =
      nimbrel::net::TcpListener::open("127.0.0.1", static_cast<std::uint16_t>(flags.port));
  if (!listener) return fail("Nimbrel cannot open its local port.", 2);

  auto capacity = nimbrel::capacityFor(nimbrel::raiseDescriptorLimit());
  auto state = nimbrel::newServer(std::move(secret), capacity);
  state->baseURL = "http://127.0.0.1:" + std::to_string(listener->port());
  auto settings = kServerSettings;
  settings.maxConnections = capacity.connections;
  settings.maxOverflowAnswers = capacity.overflowAnswers;
  nimbrel::net::HttpServer http(nimbrel::handler(*state), settings,
                                nimbrel::overflowHandler(*state));
  pid_t initialParent = getppid();
  bool drained = false;
  std::thread watcher([&] { drained = watch(stop, http, flags.watchParent, initialParent); });

  std::printf("{\"port\":%u}\n", static_cast<unsigned>(listener->port()));
  std::fflush(stdout);

  auto served = http.serve(*listener);
  bool orderly = served.has_value() && stop.stopped();
  stop.stop();
  watcher.join();  // holds the exit until requests in flight end or the grace passes
  int status = orderly ? 0 : 1;
  if (!orderly) fail("Nimbrel stopped unexpectedly.", status);
  if (!drained) {
    // A connection thread ignored its cancelled request; the server cannot
    // be destroyed under it, and the exit is not held for it.
    std::fflush(stdout);
    std::_Exit(status);
  }
  return status;
}

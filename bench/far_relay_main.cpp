// far_relay: the relay of far_relay.h as a program, for bench/far_drive.sh.
//
//   far_relay --to PORT --rtt-ms MS [--listeners N] [--rate BYTES_PER_S]
//             [--reset-after BYTES] [--close-after BYTES] [--stall-after BYTES]
//             [--in-flight BYTES]
//
// Prints one line, "CONTROL_PORT PORT...", and relays until SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "bench/far_relay.h"
#include "bench/stop_signals.h"

namespace {

using nimbrel::bench::RelaySettings;

RelaySettings parseSettings(int argc, char** argv) {
  RelaySettings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + std::string(flag));
    std::string value = argv[++i];
    if (flag == "--to") {
      settings.target = static_cast<std::uint16_t>(std::stoul(value));
    } else if (flag == "--rtt-ms") {
      settings.rtt = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double, std::milli>(std::stod(value)));
    } else if (flag == "--listeners") {
      settings.listeners = std::stoi(value);
    } else if (flag == "--rate") {
      settings.rate = std::stod(value);
    } else if (flag == "--reset-after") {
      settings.resetAfter = std::stoull(value);
    } else if (flag == "--close-after") {
      settings.closeAfter = std::stoull(value);
    } else if (flag == "--stall-after") {
      settings.stallAfter = std::stoull(value);
    } else if (flag == "--in-flight") {
      settings.inFlight = std::stoull(value);
    } else {
      throw std::runtime_error("unknown option " + std::string(flag));
    }
  }
  if (settings.target == 0) throw std::runtime_error("usage: far_relay --to PORT --rtt-ms MS ...");
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so the signals wait for sigwait below.
  const sigset_t stop = blockStopSignals();
  try {
    nimbrel::bench::Relay relay(parseSettings(argc, argv));
    std::printf("%u", static_cast<unsigned>(relay.controlPort()));
    for (auto port : relay.ports()) std::printf(" %u", static_cast<unsigned>(port));
    std::printf("\n");
    std::fflush(stdout);
    std::thread stopper([&] {
      int received = 0;
      sigwait(&stop, &received);
      relay.stop();
    });
    std::exception_ptr failure;
    try {
      relay.run();
    } catch (...) {
      failure = std::current_exception();
    }
    // Wakes the stopper when run() failed before any signal came.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): blocked, so it only ends the sigwait
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "far_relay: %s\n", error.what());
    return 1;
  }
  return 0;
}

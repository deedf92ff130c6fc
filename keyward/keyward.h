// The helper's run from start to exit: watchdog, caller authorization, request,
// keychain step, and exactly one response line with its exit status.
#pragma once

#include <chrono>

#include "keyward/helper_failure.h"
#include "keyward/platform/platform.h"
#include "keyward/protocol.h"

namespace keyward {

// Exit statuses (the BSD sysexits values for the last three).
inline constexpr int kExitOK = 0;
inline constexpr int kExitUsage = 64;     // the request was unusable
inline constexpr int kExitTempFail = 75;  // the watchdog ended the run
inline constexpr int kExitNoPerm = 77;    // the parent was refused

// How long a whole run may take before the watchdog ends it.
inline constexpr std::chrono::milliseconds kWatchdogDelay{6000};

struct Streams {
  int input = 0;
  int output = 1;
};

struct Reply {
  Response response;
  int exitStatus = kExitOK;
};

class Keyward {
 public:
  Keyward() = delete;

  // Performs one whole run and ends the process; it never returns. Standard
  // input is not touched until the parent has been accepted. `watchdog` is
  // shorter only in tests.
  [[noreturn]] static void main(platform::Platform& platform, Streams streams = {},
                                std::chrono::nanoseconds watchdog = kWatchdogDelay);
};

// The response and exit status for a failure. For every keychain failure it
// first asks whether the default keychain is unlocked: a refusal while it is
// is "keychain_denied", every other keychain failure "keychain_unavailable".
[[nodiscard]] Reply failureReply(const HelperFailure& failure, platform::Platform& platform);

// Writes the response line to `fd` (write errors are ignored) and ends the
// process at once with `exitStatus`, without running any clean-up.
[[noreturn]] void write(const Response& response, int exitStatus, int fd);

}  // namespace keyward

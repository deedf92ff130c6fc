#include "keyward/keyward.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "keyward/authorization.h"
#include "keyward/keychain_store.h"

namespace keyward {
namespace {

// Statuses with which the keychain refuses access rather than failing:
// interaction not allowed, authorization failed, no access for the item.
constexpr platform::Status kInteractionNotAllowed = -25308;
constexpr platform::Status kAuthorizationFailed = -25293;
constexpr platform::Status kNoAccessForItem = -25243;

constexpr std::uint32_t kUnlockedBit = 0x1;

Outcome<StoreResult> run(platform::Platform& platform, int input) {
  if (auto authorized = authorizeParent(platform); !authorized) {
    return std::unexpected(authorized.error());
  }
  auto request = readRequest(input);
  if (!request) {
    return std::unexpected(request.error());
  }
  return performKeychainStep(platform, *request);
}

Response errorResponse(std::string_view code) {
  Response response;
  response.status = "error";
  response.errorCode = std::string(code);
  return response;
}

}  // namespace

Reply failureReply(const HelperFailure& failure, platform::Platform& platform) {
  switch (failure.what) {
    case HelperFailure::Case::unauthorizedParent:
      return {errorResponse("unauthorized_parent"), kExitNoPerm};
    case HelperFailure::Case::invalidRequest:
      return {errorResponse("invalid_request"), kExitUsage};
    case HelperFailure::Case::keychain:
      break;
  }
  const platform::Status status = failure.osStatus;
  std::uint32_t word = 0;
  bool unlocked =
      platform.defaultKeychainStatus(word) == platform::kSuccess && (word & kUnlockedBit) != 0;
  bool refusal = status == kInteractionNotAllowed || status == kAuthorizationFailed ||
                 status == kNoAccessForItem;
  Reply reply{errorResponse(refusal && unlocked ? "keychain_denied" : "keychain_unavailable"),
              kExitOK};
  reply.response.osStatus = status;
  return reply;
}

// A response that cannot be encoded is not written at all: the exit status
// alone tells the host.
std::string encodedOrNothing(const Response& response) {
  try {
    return encodeResponse(response);
  } catch (...) {
    return {};
  }
}

void write(const Response& response, int exitStatus, int fd) {
  // A host that stopped reading must still learn the exit status, so a broken
  // pipe may not end the process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string line = encodedOrNothing(response);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t count = ::write(fd, rest.data(), rest.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(count));
  }
  _exit(exitStatus);
}

void Keyward::main(platform::Platform& platform, Streams streams,
                   std::chrono::nanoseconds watchdog) {
  platform::armExitTimer(watchdog, kExitTempFail);

  Outcome<StoreResult> result = std::unexpected(HelperFailure::invalidRequest());
  try {
    result = run(platform, streams.input);
  } catch (...) {
    // Whatever else goes wrong (memory, a library) is answered as a bad request.
    result = std::unexpected(HelperFailure::invalidRequest());
  }

  if (result) {
    Response response;
    response.status = std::string(result->status);
    response.record = std::move(result->record);
    write(response, kExitOK, streams.output);
  }
  Reply reply = failureReply(result.error(), platform);
  write(reply.response, reply.exitStatus, streams.output);
}

}  // namespace keyward

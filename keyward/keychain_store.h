// The keychain credential store: one generic-password item per account, read,
// written and deleted without ever letting the keychain ask the user anything.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "keyward/helper_failure.h"
#include "keyward/platform/platform.h"
#include "keyward/protocol.h"

namespace keyward {

inline constexpr std::string_view kCredentialService = "com.tessary.app.cloud.credentials.v1";

// What a successful keychain step answers: "ok" or "not_found", and for a
// found load the stored bytes.
struct StoreResult {
  std::string_view status;
  std::optional<Bytes> record;
};

// Failures are `keychain` with the status of the call that failed, or
// invalidRequest for a stored value that is not 1 to kMaxRecordBytes bytes.
[[nodiscard]] Outcome<StoreResult> loadCredential(platform::Platform& platform,
                                                  std::string_view accountID);
[[nodiscard]] Outcome<StoreResult> saveCredential(platform::Platform& platform,
                                                  std::string_view accountID,
                                                  std::span<const std::uint8_t> record);
// Removing an item that does not exist succeeds.
[[nodiscard]] Outcome<StoreResult> removeCredential(platform::Platform& platform,
                                                    std::string_view accountID);

// The keychain step for a validated request.
[[nodiscard]] Outcome<StoreResult> performKeychainStep(platform::Platform& platform,
                                                       const Request& request);

}  // namespace keyward

// Caller authorization: keyward serves only a parent process that code signing
// proves to be the host application, signed with the helper's own certificate.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "keyward/helper_failure.h"
#include "keyward/platform/platform.h"

namespace keyward {

inline constexpr std::string_view kHelperIdentifier = "com.tessary.app.keyward.v1";
inline constexpr std::string_view kHostIdentifier = "com.tessary.app";

// Entitlements that let other code into a process; any one of them set makes a
// signature unfit to vouch for the process.
inline constexpr std::array<std::string_view, 6> kDisqualifyingEntitlements = {
    "com.apple.security.get-task-allow",
    "com.apple.security.cs.allow-dyld-environment-variables",
    "com.apple.security.cs.disable-library-validation",
    "com.apple.security.cs.disable-executable-page-protection",
    "com.apple.security.cs.allow-unsigned-executable-memory",
    "com.apple.security.cs.allow-jit",
};

// Proves first that this process is the genuine helper, then that its parent
// is the genuine host signed with the same leaf certificate, and that the
// parent did not change while the checks ran. Reads no input; caches nothing;
// every object it obtains is released before it returns. Any failed check is
// unauthorizedParent.
[[nodiscard]] Outcome<void> authorizeParent(platform::Platform& platform);

// True when the signing information carries the hardened-runtime flag and none
// of the disqualifying entitlements is set to true (or to the number 1).
[[nodiscard]] bool isHardened(platform::Platform& platform, platform::Ref information);

// The DER bytes of the leaf (first) certificate of the signing information, as
// an owned data object; unauthorizedParent when there is none.
[[nodiscard]] Outcome<platform::Owned> leafCertificate(platform::Platform& platform,
                                                       platform::Ref information);

// The requirement a parent must satisfy, for the helper's leaf certificate
// digest. Built at run time so no certificate hash is stored in the program.
[[nodiscard]] std::string parentRequirement(const std::array<std::uint8_t, 20>& leafDigest);

}  // namespace keyward

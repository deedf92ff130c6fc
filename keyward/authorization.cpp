#include "keyward/authorization.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace keyward {
namespace {

using platform::Copied;
using platform::InfoKey;
using platform::Kind;
using platform::Owned;
using platform::Platform;
using platform::Ref;

constexpr std::uint32_t kHardenedRuntimeFlag = 0x10000;

std::unexpected<HelperFailure> refused() {
  return std::unexpected(HelperFailure::unauthorizedParent());
}

// Takes ownership at once, so that an object that comes with a failure status
// is still released.
Outcome<Owned> obtained(Platform& platform, Copied copied) {
  Owned object(platform, copied.object);
  if (copied.status != platform::kSuccess || !object) {
    return refused();
  }
  return object;
}

// The signing information of a running code, which must be a dictionary keyed
// by strings.
Outcome<Owned> signingInformation(Platform& platform, Ref code) {
  auto staticCode = obtained(platform, platform.copyStaticCode(code));
  if (!staticCode) {
    return refused();
  }
  auto information = obtained(platform, platform.copySigningInformation(staticCode->get()));
  if (!information || platform.kindOf(information->get()) != Kind::dictionary ||
      !platform.keysAreStrings(information->get())) {
    return refused();
  }
  return information;
}

bool hasIdentifier(Platform& platform, Ref information, std::string_view expected) {
  std::optional<std::string> identifier =
      platform.stringValue(platform.signingValue(information, InfoKey::identifier));
  return identifier && *identifier == expected;
}

// A property-list value that reads as the boolean true: true itself, or a
// number that is exactly 1.
bool isTrue(Platform& platform, Ref value) {
  if (std::optional<bool> boolean = platform.booleanValue(value)) {
    return *boolean;
  }
  if (std::optional<platform::Number> number = platform.numberValue(value)) {
    return number->integral ? number->integer == 1 : number->real == 1.0;
  }
  return false;
}

std::optional<std::uint32_t> flagWord(Platform& platform, Ref value) {
  std::optional<platform::Number> number = platform.numberValue(value);
  if (!number) {
    return std::nullopt;
  }
  if (number->integral) {
    return static_cast<std::uint32_t>(number->integer);
  }
  // A flag word written as a floating-point number: its whole part, if it has one.
  if (!std::isfinite(number->real) || std::fabs(number->real) >= 9.2e18) {
    return 0;
  }
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(number->real));
}

std::string hex(const std::array<std::uint8_t, 20>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

bool sameBytes(Platform& platform, Ref left, Ref right) {
  auto a = platform.dataBytes(left);
  auto b = platform.dataBytes(right);
  return std::ranges::equal(a, b);
}

}  // namespace

std::string parentRequirement(const std::array<std::uint8_t, 20>& leafDigest) {
  std::string text = "identifier \"";
  text += kHostIdentifier;
  text += "\" and certificate leaf = H\"";
  text += hex(leafDigest);
  text += '"';
  return text;
}

bool isHardened(Platform& platform, Ref information) {
  std::optional<std::uint32_t> flags =
      flagWord(platform, platform.signingValue(information, InfoKey::flags));
  if (!flags || (*flags & kHardenedRuntimeFlag) == 0) {
    return false;
  }
  Ref entitlements = platform.signingValue(information, InfoKey::entitlements);
  if (platform.kindOf(entitlements) != Kind::dictionary || !platform.keysAreStrings(entitlements)) {
    return true;  // no usable entitlements: none is set
  }
  return std::ranges::none_of(kDisqualifyingEntitlements, [&](std::string_view name) {
    return isTrue(platform, platform.dictionaryValue(entitlements, name));
  });
}

Outcome<Owned> leafCertificate(Platform& platform, Ref information) {
  Ref certificates = platform.signingValue(information, InfoKey::certificates);
  if (platform.kindOf(certificates) != Kind::array) {
    return refused();
  }
  std::size_t count = platform.arrayCount(certificates);
  if (count == 0) {
    return refused();
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (platform.kindOf(platform.arrayElement(certificates, i)) != Kind::certificate) {
      return refused();
    }
  }
  auto data =
      obtained(platform, platform.copyCertificateData(platform.arrayElement(certificates, 0)));
  if (!data || platform.kindOf(data->get()) != Kind::data) {
    return refused();
  }
  return data;
}

Outcome<void> authorizeParent(Platform& platform) {
  // The helper itself first: a damaged, re-signed or debuggable helper must
  // not vouch for anyone.
  auto self = obtained(platform, platform.copySelf());
  if (!self || platform.checkValidity(self->get(), nullptr) != platform::kSuccess) {
    return refused();
  }
  auto selfInformation = signingInformation(platform, self->get());
  if (!selfInformation || !hasIdentifier(platform, selfInformation->get(), kHelperIdentifier) ||
      !isHardened(platform, selfInformation->get())) {
    return refused();
  }
  auto selfLeaf = leafCertificate(platform, selfInformation->get());
  if (!selfLeaf) {
    return refused();
  }

  auto requirement = obtained(platform, platform.createRequirement(parentRequirement(
                                            platform.sha1(platform.dataBytes(selfLeaf->get())))));
  if (!requirement) {
    return refused();
  }

  // Below 2 the helper has been handed to the first process, or has no parent.
  const std::int32_t parentPID = platform.parentProcessID();
  if (parentPID < 2) {
    return refused();
  }
  auto parent = obtained(platform, platform.copyGuest(parentPID));
  if (!parent || platform.checkValidity(parent->get(), requirement->get()) != platform::kSuccess) {
    return refused();
  }
  auto parentInformation = signingInformation(platform, parent->get());
  if (!parentInformation || !hasIdentifier(platform, parentInformation->get(), kHostIdentifier)) {
    return refused();
  }
  auto parentLeaf = leafCertificate(platform, parentInformation->get());
  if (!parentLeaf || !sameBytes(platform, parentLeaf->get(), selfLeaf->get()) ||
      !isHardened(platform, parentInformation->get())) {
    return refused();
  }

  // A parent that went away during the checks may have had its id reused.
  if (platform.parentProcessID() != parentPID) {
    return refused();
  }
  return {};
}

}  // namespace keyward

// What keyward needs of the operating system (code signing, keychain items and
// a few process facts) behind one small interface, so that tests can fake it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace keyward::platform {

// A platform object (on macOS a CoreFoundation or Objective-C object). Objects
// handed out by the copy and create calls belong to the caller, who gives each
// back to Platform::release exactly once (see Owned). Objects read out of
// another object are borrowed and live as long as that object.
using Ref = const void*;

// A keychain or code-signing status code (OSStatus); 0 is success.
using Status = std::int32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kItemNotFound = -25300;
inline constexpr Status kUnimplemented = -4;
inline constexpr Status kAllocationFailed = -108;

// The outcome of a copy or create call. It counts as failed when `status` is
// not 0 or `object` is null; a non-null `object` is owned either way.
struct Copied {
  Status status = kSuccess;
  Ref object = nullptr;
};

enum class Kind { other, string, number, boolean, dictionary, array, data, certificate };

// A property-list number: integers keep their value, floating-point numbers are
// reported as such.
struct Number {
  bool integral = true;
  std::int64_t integer = 0;
  double real = 0;
};

// The members of a code-signing information dictionary that keyward reads.
enum class InfoKey { identifier, flags, entitlements, certificates };

// The one keychain item a call addresses: the generic password of `service`
// and `account`, looked up with `authenticationContext` and never with a prompt.
// The system side turns it into the whole query; callers never name a keychain.
struct ItemQuery {
  std::string_view service;
  std::string_view account;
  Ref authenticationContext = nullptr;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Gives back an object obtained from a copy or create call.
  virtual void release(Ref object) = 0;

  // Code signing. The code objects come from copySelf and copyGuest; a null
  // requirement checks the signature alone.
  virtual Copied copySelf() = 0;
  [[nodiscard]] virtual Status checkValidity(Ref code, Ref requirement) = 0;
  virtual Copied copyStaticCode(Ref code) = 0;
  // The signing information of a static code (certificates, entitlements, flags).
  virtual Copied copySigningInformation(Ref staticCode) = 0;
  virtual Copied createRequirement(std::string_view text) = 0;
  // The running code of process `pid`, with the system as its host.
  virtual Copied copyGuest(std::int32_t pid) = 0;
  // The DER bytes of a certificate, as a data object.
  virtual Copied copyCertificateData(Ref certificate) = 0;
  [[nodiscard]] virtual std::int32_t parentProcessID() = 0;
  [[nodiscard]] virtual std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes) = 0;

  // Reading property lists. Everything returned is borrowed or copied out;
  // asking a value of the wrong kind gives nothing.
  [[nodiscard]] virtual Kind kindOf(Ref value) = 0;
  [[nodiscard]] virtual Ref signingValue(Ref information, InfoKey key) = 0;
  [[nodiscard]] virtual Ref dictionaryValue(Ref dictionary, std::string_view key) = 0;
  [[nodiscard]] virtual bool keysAreStrings(Ref dictionary) = 0;
  [[nodiscard]] virtual std::optional<std::string> stringValue(Ref value) = 0;
  [[nodiscard]] virtual std::optional<Number> numberValue(Ref value) = 0;
  [[nodiscard]] virtual std::optional<bool> booleanValue(Ref value) = 0;
  [[nodiscard]] virtual std::size_t arrayCount(Ref array) = 0;
  [[nodiscard]] virtual Ref arrayElement(Ref array, std::size_t index) = 0;
  // Valid while `data` lives.
  [[nodiscard]] virtual std::span<const std::uint8_t> dataBytes(Ref data) = 0;

  // Keychain. No call may show the user anything.
  [[nodiscard]] virtual Status setUserInteractionAllowed(bool allowed) = 0;
  // An authentication context that refuses any interaction.
  virtual Copied createAuthenticationContext() = 0;
  // The item's data (one match at most).
  virtual Copied copyMatchingData(const ItemQuery& query) = 0;
  [[nodiscard]] virtual Status updateData(const ItemQuery& query,
                                          std::span<const std::uint8_t> data) = 0;
  // Creates the item, readable after the first unlock and on this device only.
  [[nodiscard]] virtual Status addData(const ItemQuery& query,
                                       std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual Status deleteItem(const ItemQuery& query) = 0;
  // The status word of the user's default keychain; bit 0 is set when unlocked.
  [[nodiscard]] virtual Status defaultKeychainStatus(std::uint32_t& status) = 0;
};

// Owns one object obtained from a Platform and releases it on every path.
class Owned {
 public:
  Owned() = default;
  Owned(Platform& platform, Ref object) noexcept : platform_(&platform), object_(object) {}
  Owned(Owned&& other) noexcept
      : platform_(other.platform_), object_(std::exchange(other.object_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      platform_ = other.platform_;
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  [[nodiscard]] Ref get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  void reset() noexcept {
    if (object_ != nullptr) {
      platform_->release(std::exchange(object_, nullptr));
    }
  }

  Platform* platform_ = nullptr;
  Ref object_ = nullptr;
};

// The platform of the machine keyward runs on. Without code signing (any system
// but macOS) it has no basis for trusting a parent, so every parent is refused.
[[nodiscard]] std::unique_ptr<Platform> makeSystemPlatform();

// Ends the process with `status` once `delay` has passed, from a background
// thread and whatever the rest of the process is doing. It cannot be disarmed:
// the process is expected to end before it fires.
void armExitTimer(std::chrono::nanoseconds delay, int status);

}  // namespace keyward::platform

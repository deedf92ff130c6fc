#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "keyward/platform/platform.h"

namespace keyward::platform {
namespace {

// Systems without code signing: nothing can prove who the parent is, so every
// code-signing call fails and the keychain does not exist. Only the process
// facts and SHA-1 are real.
class StandInPlatform final : public Platform {
 public:
  void release(Ref /*object*/) override {}

  Copied copySelf() override { return {kUnimplemented, nullptr}; }
  Status checkValidity(Ref /*code*/, Ref /*requirement*/) override { return kUnimplemented; }
  Copied copyStaticCode(Ref /*code*/) override { return {kUnimplemented, nullptr}; }
  Copied copySigningInformation(Ref /*staticCode*/) override { return {kUnimplemented, nullptr}; }
  Copied createRequirement(std::string_view /*text*/) override { return {kUnimplemented, nullptr}; }
  Copied copyGuest(std::int32_t /*pid*/) override { return {kUnimplemented, nullptr}; }
  Copied copyCertificateData(Ref /*certificate*/) override { return {kUnimplemented, nullptr}; }
  std::int32_t parentProcessID() override { return static_cast<std::int32_t>(getppid()); }

  std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes) override {
    std::array<std::uint8_t, 20> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != digest.size()) {
      // A digest that cannot be computed must not pass for one that was.
      std::abort();
    }
    return digest;
  }

  Kind kindOf(Ref /*value*/) override { return Kind::other; }
  Ref signingValue(Ref /*information*/, InfoKey /*key*/) override { return nullptr; }
  Ref dictionaryValue(Ref /*dictionary*/, std::string_view /*key*/) override { return nullptr; }
  bool keysAreStrings(Ref /*dictionary*/) override { return false; }
  std::optional<std::string> stringValue(Ref /*value*/) override { return std::nullopt; }
  std::optional<Number> numberValue(Ref /*value*/) override { return std::nullopt; }
  std::optional<bool> booleanValue(Ref /*value*/) override { return std::nullopt; }
  std::size_t arrayCount(Ref /*array*/) override { return 0; }
  Ref arrayElement(Ref /*array*/, std::size_t /*index*/) override { return nullptr; }
  std::span<const std::uint8_t> dataBytes(Ref /*data*/) override { return {}; }

  Status setUserInteractionAllowed(bool /*allowed*/) override { return kUnimplemented; }
  Copied createAuthenticationContext() override { return {kUnimplemented, nullptr}; }
  Copied copyMatchingData(const ItemQuery& /*query*/) override { return {kUnimplemented, nullptr}; }
  Status updateData(const ItemQuery& /*query*/, std::span<const std::uint8_t> /*data*/) override {
    return kUnimplemented;
  }
  Status addData(const ItemQuery& /*query*/, std::span<const std::uint8_t> /*data*/) override {
    return kUnimplemented;
  }
  Status deleteItem(const ItemQuery& /*query*/) override { return kUnimplemented; }
  Status defaultKeychainStatus(std::uint32_t& /*status*/) override { return kUnimplemented; }
};

}  // namespace

std::unique_ptr<Platform> makeSystemPlatform() {
  return std::make_unique<StandInPlatform>();
}

void armExitTimer(std::chrono::nanoseconds delay, int status) {
  // Detached on purpose: nothing ever joins it, the process ends first or it
  // ends the process.
  std::thread([delay, status] {
    std::this_thread::sleep_for(delay);
    _exit(status);
  }).detach();
}

}  // namespace keyward::platform

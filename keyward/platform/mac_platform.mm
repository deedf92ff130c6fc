#include <CommonCrypto/CommonDigest.h>
#import <Foundation/Foundation.h>
#import <LocalAuthentication/LocalAuthentication.h>
#include <Security/Security.h>
#include <dispatch/dispatch.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "keyward/platform/platform.h"

// Built without ARC: every object is released by hand through CFRelease, the
// same path as the CoreFoundation objects, so one release() serves all.
#if __has_feature(objc_arc)
#error "mac_platform.mm is written for manual reference counting"
#endif

namespace keyward::platform {
namespace {

// Owns a CoreFoundation object made inside this file.
class CFOwner {
 public:
  explicit CFOwner(CFTypeRef object) noexcept : object_(object) {}
  CFOwner(const CFOwner&) = delete;
  CFOwner& operator=(const CFOwner&) = delete;
  ~CFOwner() {
    if (object_ != nullptr) {
      CFRelease(object_);
    }
  }
  [[nodiscard]] CFTypeRef get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  CFTypeRef object_;
};

CFStringRef createString(std::string_view text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

CFDataRef createData(std::span<const std::uint8_t> bytes) {
  return CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
}

CFMutableDictionaryRef createMutableDictionary() {
  return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

bool hasType(Ref value, CFTypeID type) {
  return value != nullptr && CFGetTypeID(static_cast<CFTypeRef>(value)) == type;
}

// The five-entry query every keychain call starts from: the generic password
// of the service and account, with the caller's no-interaction context and the
// instruction to fail rather than show any authentication UI.
CFMutableDictionaryRef createBaseQuery(const ItemQuery& item) {
  CFOwner service(createString(item.service));
  CFOwner account(createString(item.account));
  if (!service || !account || item.authenticationContext == nullptr) {
    return nullptr;
  }
  CFMutableDictionaryRef query = createMutableDictionary();
  if (query == nullptr) {
    return nullptr;
  }
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query, kSecAttrService, service.get());
  CFDictionarySetValue(query, kSecAttrAccount, account.get());
  CFDictionarySetValue(query, kSecUseAuthenticationContext, item.authenticationContext);
  CFDictionarySetValue(query, kSecUseAuthenticationUI, kSecUseAuthenticationUIFail);
#pragma clang diagnostic pop
  return query;
}

class MacPlatform final : public Platform {
 public:
  void release(Ref object) override {
    if (object != nullptr) {
      CFRelease(static_cast<CFTypeRef>(object));
    }
  }

  Copied copySelf() override {
    SecCodeRef code = nullptr;
    OSStatus status = SecCodeCopySelf(kSecCSDefaultFlags, &code);
    return {status, code};
  }

  Status checkValidity(Ref code, Ref requirement) override {
    return SecCodeCheckValidity(static_cast<SecCodeRef>(const_cast<void*>(code)),
                                kSecCSDefaultFlags,
                                static_cast<SecRequirementRef>(const_cast<void*>(requirement)));
  }

  Copied copyStaticCode(Ref code) override {
    SecStaticCodeRef staticCode = nullptr;
    OSStatus status = SecCodeCopyStaticCode(static_cast<SecCodeRef>(const_cast<void*>(code)),
                                            kSecCSDefaultFlags, &staticCode);
    return {status, staticCode};
  }

  Copied copySigningInformation(Ref staticCode) override {
    CFDictionaryRef information = nullptr;
    OSStatus status =
        SecCodeCopySigningInformation(static_cast<SecStaticCodeRef>(const_cast<void*>(staticCode)),
                                      kSecCSSigningInformation, &information);
    return {status, information};
  }

  Copied createRequirement(std::string_view text) override {
    CFOwner string(createString(text));
    if (!string) {
      return {kAllocationFailed, nullptr};
    }
    SecRequirementRef requirement = nullptr;
    OSStatus status = SecRequirementCreateWithString(static_cast<CFStringRef>(string.get()),
                                                     kSecCSDefaultFlags, &requirement);
    return {status, requirement};
  }

  Copied copyGuest(std::int32_t pid) override {
    SInt32 value = pid;
    CFOwner number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value));
    if (!number) {
      return {kAllocationFailed, nullptr};
    }
    const void* keys[] = {kSecGuestAttributePid};
    const void* values[] = {number.get()};
    CFOwner attributes(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                          &kCFTypeDictionaryKeyCallBacks,
                                          &kCFTypeDictionaryValueCallBacks));
    if (!attributes) {
      return {kAllocationFailed, nullptr};
    }
    SecCodeRef guest = nullptr;
    OSStatus status = SecCodeCopyGuestWithAttributes(
        nullptr, static_cast<CFDictionaryRef>(attributes.get()), kSecCSDefaultFlags, &guest);
    return {status, guest};
  }

  Copied copyCertificateData(Ref certificate) override {
    if (!hasType(certificate, SecCertificateGetTypeID())) {
      return {errSecParam, nullptr};
    }
    CFDataRef data =
        SecCertificateCopyData(static_cast<SecCertificateRef>(const_cast<void*>(certificate)));
    return {kSuccess, data};
  }

  std::int32_t parentProcessID() override { return static_cast<std::int32_t>(getppid()); }

  std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes) override {
    static_assert(CC_SHA1_DIGEST_LENGTH == 20);
    std::array<std::uint8_t, 20> digest{};
    CC_SHA1_CTX context;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    CC_SHA1_Init(&context);
    // Fed in pieces because the length parameter is 32 bits wide.
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      std::size_t piece = std::min<std::size_t>(bytes.size() - offset, 1u << 30);
      CC_SHA1_Update(&context, bytes.data() + offset, static_cast<CC_LONG>(piece));
      offset += piece;
    }
    CC_SHA1_Final(digest.data(), &context);
#pragma clang diagnostic pop
    return digest;
  }

  Kind kindOf(Ref value) override {
    if (value == nullptr) {
      return Kind::other;
    }
    const std::pair<CFTypeID, Kind> kinds[] = {
        {CFStringGetTypeID(), Kind::string},
        {CFNumberGetTypeID(), Kind::number},
        {CFBooleanGetTypeID(), Kind::boolean},
        {CFDictionaryGetTypeID(), Kind::dictionary},
        {CFArrayGetTypeID(), Kind::array},
        {CFDataGetTypeID(), Kind::data},
        {SecCertificateGetTypeID(), Kind::certificate},
    };
    CFTypeID type = CFGetTypeID(static_cast<CFTypeRef>(value));
    for (const auto& [typeID, kind] : kinds) {
      if (type == typeID) {
        return kind;
      }
    }
    return Kind::other;
  }

  Ref signingValue(Ref information, InfoKey key) override {
    if (!hasType(information, CFDictionaryGetTypeID())) {
      return nullptr;
    }
    CFStringRef name = nullptr;
    switch (key) {
      case InfoKey::identifier:
        name = kSecCodeInfoIdentifier;
        break;
      case InfoKey::flags:
        name = kSecCodeInfoFlags;
        break;
      case InfoKey::entitlements:
        name = kSecCodeInfoEntitlementsDict;
        break;
      case InfoKey::certificates:
        name = kSecCodeInfoCertificates;
        break;
    }
    return CFDictionaryGetValue(static_cast<CFDictionaryRef>(information), name);
  }

  Ref dictionaryValue(Ref dictionary, std::string_view key) override {
    if (!hasType(dictionary, CFDictionaryGetTypeID())) {
      return nullptr;
    }
    CFOwner name(createString(key));
    if (!name) {
      return nullptr;
    }
    return CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary), name.get());
  }

  bool keysAreStrings(Ref dictionary) override {
    if (!hasType(dictionary, CFDictionaryGetTypeID())) {
      return false;
    }
    auto map = static_cast<CFDictionaryRef>(dictionary);
    std::vector<const void*> keys(static_cast<std::size_t>(CFDictionaryGetCount(map)));
    CFDictionaryGetKeysAndValues(map, keys.data(), nullptr);
    for (const void* key : keys) {
      if (!hasType(key, CFStringGetTypeID())) {
        return false;
      }
    }
    return true;
  }

  std::optional<std::string> stringValue(Ref value) override {
    if (!hasType(value, CFStringGetTypeID())) {
      return std::nullopt;
    }
    auto string = static_cast<CFStringRef>(value);
    CFRange whole = CFRangeMake(0, CFStringGetLength(string));
    CFIndex size = 0;
    if (CFStringGetBytes(string, whole, kCFStringEncodingUTF8, 0, false, nullptr, 0, &size) !=
        whole.length) {
      return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    CFStringGetBytes(string, whole, kCFStringEncodingUTF8, 0, false,
                     reinterpret_cast<UInt8*>(text.data()), size, &size);
    text.resize(static_cast<std::size_t>(size));
    return text;
  }

  std::optional<Number> numberValue(Ref value) override {
    if (!hasType(value, CFNumberGetTypeID())) {
      return std::nullopt;
    }
    auto number = static_cast<CFNumberRef>(value);
    Number result;
    if (CFNumberIsFloatType(number)) {
      result.integral = false;
      CFNumberGetValue(number, kCFNumberDoubleType, &result.real);
    } else {
      SInt64 integer = 0;
      CFNumberGetValue(number, kCFNumberSInt64Type, &integer);
      result.integer = integer;
    }
    return result;
  }

  std::optional<bool> booleanValue(Ref value) override {
    if (!hasType(value, CFBooleanGetTypeID())) {
      return std::nullopt;
    }
    return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0;
  }

  std::size_t arrayCount(Ref array) override {
    if (!hasType(array, CFArrayGetTypeID())) {
      return 0;
    }
    return static_cast<std::size_t>(CFArrayGetCount(static_cast<CFArrayRef>(array)));
  }

  Ref arrayElement(Ref array, std::size_t index) override {
    if (index >= arrayCount(array)) {
      return nullptr;
    }
    return CFArrayGetValueAtIndex(static_cast<CFArrayRef>(array), static_cast<CFIndex>(index));
  }

  std::span<const std::uint8_t> dataBytes(Ref data) override {
    if (!hasType(data, CFDataGetTypeID())) {
      return {};
    }
    auto bytes = static_cast<CFDataRef>(data);
    return {CFDataGetBytePtr(bytes), static_cast<std::size_t>(CFDataGetLength(bytes))};
  }

  Status setUserInteractionAllowed(bool allowed) override {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    return SecKeychainSetUserInteractionAllowed(allowed);
#pragma clang diagnostic pop
  }

  Copied createAuthenticationContext() override {
    LAContext* context = [[LAContext alloc] init];
    if (context == nil) {
      return {kAllocationFailed, nullptr};
    }
    context.interactionNotAllowed = YES;
    // The +1 reference from alloc is the caller's; CFRelease gives it back.
    return {kSuccess, (const void*)context};
  }

  Copied copyMatchingData(const ItemQuery& item) override {
    CFOwner query(createBaseQuery(item));
    if (!query) {
      return {kAllocationFailed, nullptr};
    }
    auto map = static_cast<CFMutableDictionaryRef>(const_cast<void*>(query.get()));
    CFDictionarySetValue(map, kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(map, kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef result = nullptr;
    OSStatus status = SecItemCopyMatching(map, &result);
    return {status, result};
  }

  Status updateData(const ItemQuery& item, std::span<const std::uint8_t> data) override {
    CFOwner query(createBaseQuery(item));
    CFOwner value(createData(data));
    CFOwner changes(createMutableDictionary());
    if (!query || !value || !changes) {
      return kAllocationFailed;
    }
    auto changeMap = static_cast<CFMutableDictionaryRef>(const_cast<void*>(changes.get()));
    CFDictionarySetValue(changeMap, kSecValueData, value.get());
    return SecItemUpdate(static_cast<CFDictionaryRef>(query.get()), changeMap);
  }

  Status addData(const ItemQuery& item, std::span<const std::uint8_t> data) override {
    CFOwner query(createBaseQuery(item));
    CFOwner value(createData(data));
    if (!query || !value) {
      return kAllocationFailed;
    }
    auto map = static_cast<CFMutableDictionaryRef>(const_cast<void*>(query.get()));
    CFDictionarySetValue(map, kSecValueData, value.get());
    CFDictionarySetValue(map, kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    return SecItemAdd(map, nullptr);
  }

  Status deleteItem(const ItemQuery& item) override {
    CFOwner query(createBaseQuery(item));
    if (!query) {
      return kAllocationFailed;
    }
    return SecItemDelete(static_cast<CFDictionaryRef>(query.get()));
  }

  Status defaultKeychainStatus(std::uint32_t& status) override {
    SecKeychainStatus word = 0;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    OSStatus result = SecKeychainGetStatus(nullptr, &word);
#pragma clang diagnostic pop
    status = word;
    return result;
  }
};

}  // namespace

std::unique_ptr<Platform> makeSystemPlatform() {
  return std::make_unique<MacPlatform>();
}

void armExitTimer(std::chrono::nanoseconds delay, int status) {
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay.count())),
                 dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), ^{
                   _exit(status);
                 });
}

}  // namespace keyward::platform

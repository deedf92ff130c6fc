// A scripted platform for keyward's tests: property-list values built by the
// test, code-signing and keychain calls whose results can be set per call, an
// in-memory keychain, a count of every object handed out and given back, and
// calls that hang for the watchdog tests.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keyward/platform/platform.h"

namespace keyward::testing {

using platform::Ref;
using platform::Status;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text);

// Every platform call the helper makes, told apart by whose object it is for.
enum class Call {
  copySelf,
  checkSelf,
  copySelfStaticCode,
  copySelfInformation,
  copySelfCertificateData,
  createRequirement,
  copyGuest,
  checkParent,
  copyParentStaticCode,
  copyParentInformation,
  copyParentCertificateData,
  parentProcessID,
  setUserInteractionAllowed,
  createAuthenticationContext,
  copyMatchingData,
  updateData,
  addData,
  deleteItem,
  defaultKeychainStatus,
};

// What a scripted call answers in place of its normal result.
struct Next {
  Status status = platform::kSuccess;
  bool object = false;  // whether a copy call still hands out an object
};

// One keychain item call as the fake saw it.
struct ItemCall {
  Call call;
  std::string service;
  std::string account;
  bool contextLive = false;  // the query carried a live authentication context
};

struct StoredItem {
  Bytes data;
  bool accessibleAfterFirstUnlockThisDeviceOnly = false;
};

class FakePlatform final : public platform::Platform {
 public:
  // A platform on which the helper is genuine and its parent is the genuine
  // host, both signed with `leaf` (followed by an intermediate certificate).
  FakePlatform();
  ~FakePlatform() override;

  // Values the test builds; the fake keeps them alive and they are borrowed.
  Ref string(std::string text);
  Ref number(std::int64_t value);
  Ref real(double value);
  Ref boolean(bool value);
  Ref data(Bytes bytes);
  Ref certificate(Bytes der);
  Ref array(std::vector<Ref> elements);
  Ref dictionaryWithKeys(std::vector<std::pair<Ref, Ref>> entries);
  Ref dictionary(const std::vector<std::pair<std::string, Ref>>& entries);
  Ref other();

  // A signing-information dictionary; a null member is left out.
  Ref signingInformation(Ref identifier, Ref flags, Ref entitlements, Ref certificates);

  // The scripted world.
  Bytes leaf = bytesOf("leaf certificate");
  Ref selfInformation = nullptr;
  Ref parentInformation = nullptr;
  std::map<Call, Next> next;
  std::deque<std::int32_t> parentPIDs;  // consumed one per call; the last one repeats
  std::optional<Call> hangAt;
  Status keychainStatusResult = platform::kSuccess;
  std::uint32_t keychainStatusWord = 1;
  std::optional<Ref> matchResult;  // handed out (one reference) in place of the stored data
  std::map<std::pair<std::string, std::string>, StoredItem> items;  // by service and account

  // What happened.
  std::vector<Call> calls;
  std::vector<std::string> requirements;
  std::vector<std::int32_t> guestPIDs;
  std::vector<ItemCall> itemCalls;
  std::vector<bool> interactionSettings;
  [[nodiscard]] int obtained() const { return obtained_; }
  [[nodiscard]] int outstanding() const;
  [[nodiscard]] int badReleases() const { return badReleases_; }

  void release(Ref object) override;
  platform::Copied copySelf() override;
  Status checkValidity(Ref code, Ref requirement) override;
  platform::Copied copyStaticCode(Ref code) override;
  platform::Copied copySigningInformation(Ref staticCode) override;
  platform::Copied createRequirement(std::string_view text) override;
  platform::Copied copyGuest(std::int32_t pid) override;
  platform::Copied copyCertificateData(Ref certificate) override;
  std::int32_t parentProcessID() override;
  std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes) override;

  platform::Kind kindOf(Ref value) override;
  Ref signingValue(Ref information, platform::InfoKey key) override;
  Ref dictionaryValue(Ref dictionary, std::string_view key) override;
  bool keysAreStrings(Ref dictionary) override;
  std::optional<std::string> stringValue(Ref value) override;
  std::optional<platform::Number> numberValue(Ref value) override;
  std::optional<bool> booleanValue(Ref value) override;
  std::size_t arrayCount(Ref array) override;
  Ref arrayElement(Ref array, std::size_t index) override;
  std::span<const std::uint8_t> dataBytes(Ref data) override;

  Status setUserInteractionAllowed(bool allowed) override;
  platform::Copied createAuthenticationContext() override;
  platform::Copied copyMatchingData(const platform::ItemQuery& query) override;
  Status updateData(const platform::ItemQuery& query, std::span<const std::uint8_t> data) override;
  Status addData(const platform::ItemQuery& query, std::span<const std::uint8_t> data) override;
  Status deleteItem(const platform::ItemQuery& query) override;
  Status defaultKeychainStatus(std::uint32_t& status) override;

 private:
  struct Node;
  Node* node(Ref ref) const;
  Ref make(Node node);
  // Applies the script for `call`: hangs, or returns its Next.
  Next enter(Call call);
  platform::Copied handOut(Call call, Ref object);
  // Records a keychain item call; the scripted result if there is one.
  std::optional<Next> itemCall(Call call, const platform::ItemQuery& query);

  std::deque<std::unique_ptr<Node>> nodes_;
  std::map<Ref, int> held_;
  int obtained_ = 0;
  int badReleases_ = 0;
  std::unique_ptr<platform::Platform> system_ = platform::makeSystemPlatform();
};

}  // namespace keyward::testing

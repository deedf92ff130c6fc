/*
 * Stands in for the platform's code signing, process and keychain calls with objects held in
 * memory. A Ref is the address of a Node kept in nodes_. Most calls pass through enter, which logs
 * them and applies any scripted result; handOut then counts the object as held until release gives
 * it back. Tests script results through next, replace the default signing information, and
 * afterwards read the logs and the count of outstanding objects. Plain value lookups are neither
 * logged nor counted.
 */
#include "tests/keyward/fake_platform.h"

#include <unistd.h>

#include <algorithm>

#include "keyward/authorization.h"

namespace keyward::testing {

using platform::Copied;
using platform::InfoKey;
using platform::Kind;

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// One type for each object the fake can hand out: kind says which value field is meaningful.
// Codes, requirements and contexts keep Kind::other and are told apart by tag alone.
struct FakePlatform::Node {
  enum class Tag {
    value,
    selfCode,
    parentCode,
    selfStaticCode,
    parentStaticCode,
    requirement,
    context
  };

  Kind kind = Kind::other;
  Tag tag = Tag::value;
  std::string text;
  platform::Number number;
  bool boolean = false;
  Bytes bytes;
  std::vector<Ref> elements;
  std::vector<std::pair<Ref, Ref>> entries;
};

namespace {

// A status the fake gives for objects it does not know, like the platform's
// parameter error.
constexpr Status kBadParameter = -50;
// Given for a parent code when the requirement is missing, of the wrong sort or already released,
// and for the helper's own code when a requirement is passed at all.
constexpr Status kRequirementFailed = -67050;
constexpr Status kDuplicateItem = -25299;

}  // namespace

FakePlatform::FakePlatform() {
  // Both sides share this certificate, which is what makes the default parent match the helper.
  Ref leafCertificate = certificate(leaf);
  Ref intermediate = certificate(bytesOf("intermediate certificate"));
  // 0x10002 is the runtime bit 0x10000 plus another flag, so the genuine helper already needs a
  // bit test, not a comparison for equality.
  selfInformation =
      signingInformation(string(std::string(kHelperIdentifier)), number(0x10002),
                         dictionaryWithKeys({}), array({leafCertificate, intermediate}));
  // The entitlement is present but false, so the genuine parent also shows that its mere presence
  // does not disqualify.
  parentInformation =
      signingInformation(string(std::string(kHostIdentifier)), number(0x10000),
                         dictionary({{"com.apple.security.get-task-allow", boolean(false)}}),
                         array({leafCertificate, intermediate}));
}

// Defined here because destroying the nodes needs the complete Node type, which only this file
// has.
FakePlatform::~FakePlatform() = default;

// Each node has its own allocation, so its address, which serves as the Ref, stays the same as the
// vector grows. Nodes are never removed before the platform goes.
Ref FakePlatform::make(Node value) {
  nodes_.push_back(std::make_unique<Node>(std::move(value)));
  return nodes_.back().get();
}

// Finds a Ref by comparing addresses and does not dereference it first, so null, or a Ref from
// another platform, gives null and not a bad read.
FakePlatform::Node* FakePlatform::node(Ref ref) const {
  if (ref == nullptr) {
    return nullptr;
  }
  for (const auto& candidate : nodes_) {
    if (candidate.get() == ref) {
      return candidate.get();
    }
  }
  return nullptr;
}

Ref FakePlatform::string(std::string text) {
  return make({.kind = Kind::string, .text = std::move(text)});
}
Ref FakePlatform::number(std::int64_t value) {
  // The first field tells an integer from a floating-point number; real sets it to false and fills
  // the last field instead.
  return make({.kind = Kind::number, .number = {true, value, 0}});
}
Ref FakePlatform::real(double value) {
  return make({.kind = Kind::number, .number = {false, 0, value}});
}
Ref FakePlatform::boolean(bool value) {
  return make({.kind = Kind::boolean, .boolean = value});
}
Ref FakePlatform::data(Bytes bytes) {
  return make({.kind = Kind::data, .bytes = std::move(bytes)});
}
Ref FakePlatform::certificate(Bytes der) {
  return make({.kind = Kind::certificate, .bytes = std::move(der)});
}
Ref FakePlatform::array(std::vector<Ref> elements) {
  return make({.kind = Kind::array, .elements = std::move(elements)});
}
Ref FakePlatform::dictionaryWithKeys(std::vector<std::pair<Ref, Ref>> entries) {
  return make({.kind = Kind::dictionary, .entries = std::move(entries)});
}
Ref FakePlatform::dictionary(const std::vector<std::pair<std::string, Ref>>& entries) {
  std::vector<std::pair<Ref, Ref>> keyed;
  for (const auto& [key, value] : entries) {
    keyed.emplace_back(string(key), value);
  }
  return dictionaryWithKeys(std::move(keyed));
}
Ref FakePlatform::other() {
  return make({});
}

Ref FakePlatform::signingInformation(Ref identifier, Ref flags, Ref entitlements,
                                     Ref certificates) {
  std::vector<std::pair<std::string, Ref>> entries;
  // Skipping null values lets a caller drop a single entry, so that looking it up finds no key.
  for (auto [key, value] :
       {std::pair{"identifier", identifier}, std::pair{"flags", flags},
        std::pair{"entitlements-dict", entitlements}, std::pair{"certificates", certificates}}) {
    if (value != nullptr) {
      entries.emplace_back(key, value);
    }
  }
  return dictionary(entries);
}

int FakePlatform::outstanding() const {
  int count = 0;
  for (const auto& [ref, held] : held_) {
    count += held;
  }
  return count;
}

// Logs the call before anything else, so a call that hangs still shows in calls. A scripted result
// stays in place and applies to each later call of the same kind; without one the result is
// success with an object.
Next FakePlatform::enter(Call call) {
  calls.push_back(call);
  if (hangAt == call) {
    // pause returns after a signal handler has run, so the loop is needed to keep the call from
    // ever returning.
    for (;;) {
      pause();
    }
  }
  auto scripted = next.find(call);
  return scripted == next.end() ? Next{platform::kSuccess, true} : scripted->second;
}

// Counts a hold only when an object is really returned, whatever the status. A scripted failure
// with object true therefore leaves the caller with something to release.
Copied FakePlatform::handOut(Call call, Ref object) {
  Next result = enter(call);
  if (!result.object || object == nullptr) {
    return {result.status, nullptr};
  }
  ++held_[object];
  ++obtained_;
  return {result.status, object};
}

void FakePlatform::release(Ref object) {
  auto held = held_.find(object);
  // Releasing an object that was never handed out, or once too often, is counted apart. The hold
  // count thus stays at zero or above, and a surplus release cannot hide a leak elsewhere.
  if (held == held_.end() || held->second == 0) {
    ++badReleases_;
    return;
  }
  --held->second;
}

Copied FakePlatform::copySelf() {
  return handOut(Call::copySelf, make({.tag = Node::Tag::selfCode}));
}

Status FakePlatform::checkValidity(Ref code, Ref requirement) {
  Node* subject = node(code);
  if (subject == nullptr) {
    return kBadParameter;
  }
  // The helper's own code must be checked without a requirement; passing one fails even if success
  // is scripted.
  if (subject->tag == Node::Tag::selfCode) {
    Next result = enter(Call::checkSelf);
    return requirement != nullptr ? kRequirementFailed : result.status;
  }
  if (subject->tag == Node::Tag::parentCode) {
    Next result = enter(Call::checkParent);
    Node* checked = node(requirement);
    // The requirement must still be held at this moment, so releasing it before the parent is
    // checked makes the check fail. Its text is not evaluated.
    bool live =
        checked != nullptr && checked->tag == Node::Tag::requirement && held_[requirement] > 0;
    return live ? result.status : kRequirementFailed;
  }
  return kBadParameter;
}

Copied FakePlatform::copyStaticCode(Ref code) {
  Node* subject = node(code);
  if (subject == nullptr) {
    return {kBadParameter, nullptr};
  }
  if (subject->tag == Node::Tag::selfCode) {
    return handOut(Call::copySelfStaticCode, make({.tag = Node::Tag::selfStaticCode}));
  }
  if (subject->tag == Node::Tag::parentCode) {
    return handOut(Call::copyParentStaticCode, make({.tag = Node::Tag::parentStaticCode}));
  }
  return {kBadParameter, nullptr};
}

Copied FakePlatform::copySigningInformation(Ref staticCode) {
  Node* subject = node(staticCode);
  if (subject == nullptr) {
    return {kBadParameter, nullptr};
  }
  if (subject->tag == Node::Tag::selfStaticCode) {
    return handOut(Call::copySelfInformation, selfInformation);
  }
  if (subject->tag == Node::Tag::parentStaticCode) {
    return handOut(Call::copyParentInformation, parentInformation);
  }
  return {kBadParameter, nullptr};
}

Copied FakePlatform::createRequirement(std::string_view text) {
  // The text is logged even when the call is scripted to fail.
  requirements.emplace_back(text);
  return handOut(Call::createRequirement, make({.tag = Node::Tag::requirement}));
}

Copied FakePlatform::copyGuest(std::int32_t pid) {
  // Any process id yields a parent code; the id is only recorded, for tests to compare.
  Copied guest = handOut(Call::copyGuest, make({.tag = Node::Tag::parentCode}));
  guestPIDs.push_back(pid);
  return guest;
}

Copied FakePlatform::copyCertificateData(Ref certificate) {
  // The parent's certificate is read only after its signing information.
  bool forParent = std::ranges::find(calls, Call::copyParentInformation) != calls.end();
  Node* subject = node(certificate);
  if (subject == nullptr || subject->kind != Kind::certificate) {
    return {kBadParameter, nullptr};
  }
  return handOut(forParent ? Call::copyParentCertificateData : Call::copySelfCertificateData,
                 data(subject->bytes));
}

// Takes ids off the front but keeps the last one: {4242, 1} gives 4242, then 1 for each further
// read. A scripted result has no effect here, as what enter returns is not used.
std::int32_t FakePlatform::parentProcessID() {
  enter(Call::parentProcessID);
  if (parentPIDs.empty()) {
    return 4242;
  }
  std::int32_t pid = parentPIDs.front();
  if (parentPIDs.size() > 1) {
    parentPIDs.pop_front();
  }
  return pid;
}

// The digest is really computed, so a digest spelled out in a test depends on the bytes of leaf.
std::array<std::uint8_t, 20> FakePlatform::sha1(std::span<const std::uint8_t> bytes) {
  return system_->sha1(bytes);
}

Kind FakePlatform::kindOf(Ref value) {
  Node* subject = node(value);
  return subject == nullptr ? Kind::other : subject->kind;
}

// Gives a borrowed Ref: no hold is counted, so the caller must not release it. The same goes for
// dictionaryValue and arrayElement.
Ref FakePlatform::signingValue(Ref information, InfoKey key) {
  switch (key) {
    case InfoKey::identifier:
      return dictionaryValue(information, "identifier");
    case InfoKey::flags:
      return dictionaryValue(information, "flags");
    case InfoKey::entitlements:
      return dictionaryValue(information, "entitlements-dict");
    case InfoKey::certificates:
      return dictionaryValue(information, "certificates");
  }
  return nullptr;
}

Ref FakePlatform::dictionaryValue(Ref dictionary, std::string_view key) {
  Node* subject = node(dictionary);
  if (subject == nullptr || subject->kind != Kind::dictionary) {
    return nullptr;
  }
  // Keys that are not strings are passed over, and the first of several equal keys wins.
  for (const auto& [name, value] : subject->entries) {
    Node* nameNode = node(name);
    if (nameNode != nullptr && nameNode->kind == Kind::string && nameNode->text == key) {
      return value;
    }
  }
  return nullptr;
}

bool FakePlatform::keysAreStrings(Ref dictionary) {
  Node* subject = node(dictionary);
  if (subject == nullptr || subject->kind != Kind::dictionary) {
    return false;
  }
  // True for an empty dictionary, as no key breaks the rule; anything but a dictionary gives
  // false.
  return std::ranges::all_of(
      subject->entries, [this](const auto& entry) { return kindOf(entry.first) == Kind::string; });
}

std::optional<std::string> FakePlatform::stringValue(Ref value) {
  Node* subject = node(value);
  if (subject == nullptr || subject->kind != Kind::string) {
    return std::nullopt;
  }
  return subject->text;
}

std::optional<platform::Number> FakePlatform::numberValue(Ref value) {
  Node* subject = node(value);
  // A boolean is a kind of its own here, so it yields no number, and booleanValue yields nothing
  // for the number 1.
  if (subject == nullptr || subject->kind != Kind::number) {
    return std::nullopt;
  }
  return subject->number;
}

std::optional<bool> FakePlatform::booleanValue(Ref value) {
  Node* subject = node(value);
  if (subject == nullptr || subject->kind != Kind::boolean) {
    return std::nullopt;
  }
  return subject->boolean;
}

std::size_t FakePlatform::arrayCount(Ref array) {
  Node* subject = node(array);
  return subject == nullptr || subject->kind != Kind::array ? 0 : subject->elements.size();
}

Ref FakePlatform::arrayElement(Ref array, std::size_t index) {
  Node* subject = node(array);
  if (subject == nullptr || subject->kind != Kind::array || index >= subject->elements.size()) {
    return nullptr;
  }
  return subject->elements[index];
}

std::span<const std::uint8_t> FakePlatform::dataBytes(Ref data) {
  Node* subject = node(data);
  if (subject == nullptr || subject->kind != Kind::data) {
    return {};
  }
  // The span points into the node, which lives as long as the platform, so the bytes stay readable
  // in the fake even after a release.
  return subject->bytes;
}

Status FakePlatform::setUserInteractionAllowed(bool allowed) {
  Next result = enter(Call::setUserInteractionAllowed);
  interactionSettings.push_back(allowed);
  return result.status;
}

Copied FakePlatform::createAuthenticationContext() {
  return handOut(Call::createAuthenticationContext, make({.tag = Node::Tag::context}));
}

// Records the query and whether its context was a live, held context at that moment, then runs the
// call. Returns nothing when no result is scripted, which tells the caller to work on items.
std::optional<Next> FakePlatform::itemCall(Call call, const platform::ItemQuery& query) {
  Node* context = node(query.authenticationContext);
  itemCalls.push_back({call, std::string(query.service), std::string(query.account),
                       context != nullptr && context->tag == Node::Tag::context &&
                           held_[query.authenticationContext] > 0});
  Next result = enter(call);
  if (!next.contains(call)) {
    return std::nullopt;
  }
  return result;
}

Copied FakePlatform::copyMatchingData(const platform::ItemQuery& query) {
  if (auto scripted = itemCall(Call::copyMatchingData, query)) {
    if (!scripted->object) {
      return {scripted->status, nullptr};
    }
    Ref value = data(bytesOf("value"));
    // Counted by hand, because handOut would enter the call a second time and log it twice.
    ++held_[value];
    ++obtained_;
    return {scripted->status, value};
  }
  Ref value = nullptr;
  // A set matchResult takes precedence over the stored items. It may hold null, which gives
  // success without an object and counts no hold.
  if (matchResult) {
    value = *matchResult;
  } else if (auto item = items.find({std::string(query.service), std::string(query.account)});
             item != items.end()) {
    value = data(item->second.data);
  } else {
    return {platform::kItemNotFound, nullptr};
  }
  if (value != nullptr) {
    ++held_[value];
    ++obtained_;
  }
  return {platform::kSuccess, value};
}

Status FakePlatform::updateData(const platform::ItemQuery& query,
                                std::span<const std::uint8_t> data) {
  if (auto scripted = itemCall(Call::updateData, query)) {
    return scripted->status;
  }
  auto item = items.find({std::string(query.service), std::string(query.account)});
  if (item == items.end()) {
    return platform::kItemNotFound;
  }
  item->second.data.assign(data.begin(), data.end());
  return platform::kSuccess;
}

Status FakePlatform::addData(const platform::ItemQuery& query, std::span<const std::uint8_t> data) {
  if (auto scripted = itemCall(Call::addData, query)) {
    return scripted->status;
  }
  // try_emplace leaves an existing item as it was, so adding twice reports a duplicate and keeps
  // the first data.
  auto [item, added] = items.try_emplace({std::string(query.service), std::string(query.account)},
                                         StoredItem{Bytes(data.begin(), data.end()), true});
  return added ? platform::kSuccess : kDuplicateItem;
}

Status FakePlatform::deleteItem(const platform::ItemQuery& query) {
  if (auto scripted = itemCall(Call::deleteItem, query)) {
    return scripted->status;
  }
  return items.erase({std::string(query.service), std::string(query.account)}) > 0
             ? platform::kSuccess
             : platform::kItemNotFound;
}

Status FakePlatform::defaultKeychainStatus(std::uint32_t& status) {
  enter(Call::defaultKeychainStatus);
  // The word is filled in even when the result is a failure. The result comes from its own field,
  // so scripting this call through next does not change it.
  status = keychainStatusWord;
  return keychainStatusResult;
}

}  // namespace keyward::testing

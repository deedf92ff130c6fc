/*
 * Exercises saving, loading and removing a credential, and the turning of failures into replies,
 * in-process against a scripted platform. A test arranges that platform through `items`, `next` or
 * `matchResult`, then compares both the returned value and what the platform recorded. The fixture
 * adds checks that must hold on failing paths too: references balanced, and item calls confined to
 * one account with interaction off. The failure reply tests stay outside it, since they make no
 * item calls and compare the call list as a whole.
 */
#include "keyward/keychain_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keyward/keyward.h"
#include "tests/keyward/fake_platform.h"

namespace keyward::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

constexpr std::string_view kAccount = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// Written out here instead of taken from the tested code, so a changed service name there fails
// these tests; items saved under the old name would no longer be found.
constexpr std::string_view kService = "com.tessary.app.cloud.credentials.v1";

std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

class KeychainStore : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(platform_.outstanding(), 0);
    EXPECT_EQ(platform_.badReleases(), 0);
    // Every item call ran after interaction was switched off, on this account
    // only, with a live no-interaction context.
    for (const ItemCall& call : platform_.itemCalls) {
      EXPECT_EQ(call.service, kService);
      EXPECT_EQ(call.account, kAccount);
      EXPECT_TRUE(call.contextLive);
    }
    // The guard keeps front() off an empty list in tests that reach no item. Being first in
    // `calls` puts the switch before the item calls, and no later setting may turn interaction
    // back on.
    if (!platform_.itemCalls.empty()) {
      EXPECT_EQ(platform_.calls.front(), Call::setUserInteractionAllowed);
      EXPECT_THAT(platform_.interactionSettings, ::testing::Each(false));
    }
  }

  FakePlatform platform_;
};

// Save tries an update and adds only when the item is missing. The first save therefore makes two
// calls, updateData then addData, and the second makes one, updateData, which gives the three
// calls expected below.
TEST_F(KeychainStore, SaveCreatesTheItemThenReplacesItsBytes) {
  // Neighbours in the same service and in another service stay untouched.
  platform_.items[key(kService, "00000000-0000-0000-0000-000000000000")] = {bytesOf("other"),
                                                                            false};
  platform_.items[key("com.example.other", kAccount)] = {bytesOf("foreign"), false};

  auto first = saveCredential(platform_, kAccount, bytesOf("first"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, "ok");
  const StoredItem& item = platform_.items.at(key(kService, kAccount));
  EXPECT_EQ(item.data, bytesOf("first"));
  EXPECT_TRUE(item.accessibleAfterFirstUnlockThisDeviceOnly);

  // Cleared by hand so the second save can be told apart from one that sets the attribute again;
  // left true, both would look the same.
  platform_.items[key(kService, kAccount)].accessibleAfterFirstUnlockThisDeviceOnly = false;
  ASSERT_TRUE(saveCredential(platform_, kAccount, bytesOf("second")).has_value());
  EXPECT_EQ(platform_.items.at(key(kService, kAccount)).data, bytesOf("second"));
  // The update kept the item's accessibility as it was.
  EXPECT_FALSE(
      platform_.items.at(key(kService, kAccount)).accessibleAfterFirstUnlockThisDeviceOnly);
  EXPECT_THAT(platform_.itemCalls, ElementsAre(Field(&ItemCall::call, Call::updateData),
                                               Field(&ItemCall::call, Call::addData),
                                               Field(&ItemCall::call, Call::updateData)));

  EXPECT_EQ(platform_.items.at(key(kService, "00000000-0000-0000-0000-000000000000")).data,
            bytesOf("other"));
  EXPECT_EQ(platform_.items.at(key("com.example.other", kAccount)).data, bytesOf("foreign"));
}

TEST_F(KeychainStore, SaveReportsTheFailingCallsStatus) {
  platform_.next[Call::updateData] = {-25308};
  EXPECT_EQ(saveCredential(platform_, kAccount, bytesOf("x")).error(),
            HelperFailure::keychain(-25308));

  // When the add follows a missing item, its status is the one reported.
  platform_.next[Call::updateData] = {platform::kItemNotFound};
  platform_.next[Call::addData] = {-25299};
  EXPECT_EQ(saveCredential(platform_, kAccount, bytesOf("x")).error(),
            HelperFailure::keychain(-25299));
  // Covers both saves: had the first one gone on to addData, which was not yet scripted to fail,
  // an item would be stored by now.
  EXPECT_TRUE(platform_.items.empty());
}

TEST_F(KeychainStore, LoadAnswersFoundMissingOrFailing) {
  // A missing item is a normal answer, not a failure: the result holds a value, with no record in
  // it.
  EXPECT_EQ(loadCredential(platform_, kAccount)->status, "not_found");
  EXPECT_FALSE(loadCredential(platform_, kAccount)->record.has_value());

  platform_.items[key(kService, kAccount)] = {bytesOf("secret"), true};
  auto found = loadCredential(platform_, kAccount);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->status, "ok");
  EXPECT_EQ(found->record, bytesOf("secret"));

  // A failure that still hands out an object must release it too.
  platform_.next[Call::copyMatchingData] = {-25293, true};
  // The returned error cannot show the release; the outstanding() check in TearDown does.
  EXPECT_EQ(loadCredential(platform_, kAccount).error(), HelperFailure::keychain(-25293));
}

// The limits are inclusive: 1 and 65536 bytes pass, 0 and 65537 do not. A refused value gives
// invalidRequest rather than a keychain failure, because the lookup itself succeeded and left no
// failing status to report.
TEST_F(KeychainStore, LoadAcceptsOnlyOneToMaxRecordBytes) {
  struct Case {
    std::string name;
    std::function<Ref(FakePlatform&)> value;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"one byte", [](FakePlatform& p) { return p.data(Bytes(1, 7)); }, true},
      {"65536 bytes", [](FakePlatform& p) { return p.data(Bytes(65536, 7)); }, true},
      {"65537 bytes", [](FakePlatform& p) { return p.data(Bytes(65537, 7)); }, false},
      {"empty", [](FakePlatform& p) { return p.data({}); }, false},
      {"a string", [](FakePlatform& p) { return p.string("secret"); }, false},
      {"nothing", [](FakePlatform&) -> Ref { return nullptr; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning null still leaves the optional engaged, so the `nothing` case is a lookup that
    // succeeds without an object, not a return to the stored items.
    platform_.matchResult = c.value(platform_);
    auto loaded = loadCredential(platform_, kAccount);
    if (c.accepted) {
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(loaded->record, Bytes(platform_.dataBytes(*platform_.matchResult).begin(),
                                      platform_.dataBytes(*platform_.matchResult).end()));
    } else {
      EXPECT_EQ(loaded.error(), HelperFailure::invalidRequest());
    }
  }
}

TEST_F(KeychainStore, RemoveSucceedsWhetherOrNotTheItemExists) {
  platform_.items[key(kService, kAccount)] = {bytesOf("secret"), true};
  EXPECT_EQ(removeCredential(platform_, kAccount)->status, "ok");
  EXPECT_TRUE(platform_.items.empty());
  // The second removal finds nothing and still reports ok, so a caller may repeat a removal
  // without checking first.
  EXPECT_EQ(removeCredential(platform_, kAccount)->status, "ok");
  EXPECT_EQ(loadCredential(platform_, kAccount)->status, "not_found");

  platform_.next[Call::deleteItem] = {-25244};
  EXPECT_EQ(removeCredential(platform_, kAccount).error(), HelperFailure::keychain(-25244));
}

TEST_F(KeychainStore, InteractionThatCannotBeSwitchedOffTouchesNoItem) {
  // Set once, this answer serves all three calls below. Each operation must stop here, since going
  // on could let the keychain put up a prompt.
  platform_.next[Call::setUserInteractionAllowed] = {-25291};
  EXPECT_EQ(loadCredential(platform_, kAccount).error(), HelperFailure::keychain(-25291));
  EXPECT_EQ(saveCredential(platform_, kAccount, bytesOf("x")).error(),
            HelperFailure::keychain(-25291));
  EXPECT_EQ(removeCredential(platform_, kAccount).error(), HelperFailure::keychain(-25291));
  EXPECT_TRUE(platform_.itemCalls.empty());
  EXPECT_THAT(platform_.calls, ::testing::Each(Call::setUserInteractionAllowed));
}

TEST_F(KeychainStore, NoContextNoQuery) {
  // Success status but no object. With no failing status to pass on, the load reports
  // kAllocationFailed and sends no query without a context.
  platform_.next[Call::createAuthenticationContext] = {0, false};
  EXPECT_EQ(loadCredential(platform_, kAccount).error(),
            HelperFailure::keychain(platform::kAllocationFailed));
  EXPECT_TRUE(platform_.itemCalls.empty());
}

// A denial needs three things together: one of the three refusal statuses, a readable keychain
// state, and the lowest bit of the state word set. So 0x7 and 0x3 count as unlocked, while 0x6 has
// other bits set but not that one and gives keychain_unavailable.
TEST(FailureReply, AsksTheKeychainStateAndDeniesRefusalsOnlyWhileItIsUnlocked) {
  struct Case {
    Status status;
    Status keychainQuery;
    std::uint32_t keychainWord;
    std::string_view code;
  };
  const Case cases[] = {
      {-25308, 0, 0x1, "keychain_denied"},
      {-25293, 0, 0x7, "keychain_denied"},
      {-25243, 0, 0x3, "keychain_denied"},
      {-25308, 0, 0x6, "keychain_unavailable"},  // locked
      {-25293, 0, 0x0, "keychain_unavailable"},
      {-25243, -25294, 0x1, "keychain_unavailable"},  // status unreadable
      {-25300, 0, 0x1, "keychain_unavailable"},       // not a refusal
      {-34018, 0, 0x1, "keychain_unavailable"},
      {-25291, 0, 0x1, "keychain_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.status << " query " << c.keychainQuery << " word " << c.keychainWord);
    FakePlatform platform;
    platform.keychainStatusResult = c.keychainQuery;
    platform.keychainStatusWord = c.keychainWord;
    Reply reply = failureReply(HelperFailure::keychain(c.status), platform);
    EXPECT_EQ(reply.exitStatus, 0);
    EXPECT_EQ(reply.response.status, "error");
    EXPECT_EQ(reply.response.errorCode, std::string(c.code));
    // The reply keeps the status of the original failure even when the state query fails too: the
    // -25243 case reports -25243, not -25294.
    EXPECT_EQ(reply.response.osStatus, c.status);
    EXPECT_FALSE(reply.response.record.has_value());
    EXPECT_EQ(platform.calls, std::vector<Call>{Call::defaultKeychainStatus});
  }
}

TEST(FailureReply, RefusedParentAndBadRequestCarryNoStatus) {
  FakePlatform platform;
  Reply refused = failureReply(HelperFailure::unauthorizedParent(), platform);
  EXPECT_EQ(encodeResponse(refused.response),
            "{\"version\":1,\"status\":\"error\",\"error_code\":\"unauthorized_parent\"}\n");
  EXPECT_EQ(refused.exitStatus, 77);
  Reply invalid = failureReply(HelperFailure::invalidRequest(), platform);
  EXPECT_EQ(encodeResponse(invalid.response),
            "{\"version\":1,\"status\":\"error\",\"error_code\":\"invalid_request\"}\n");
  EXPECT_EQ(invalid.exitStatus, 64);
  // Only keychain failures ask for the keychain's status.
  EXPECT_TRUE(platform.calls.empty());
}

}  // namespace
}  // namespace keyward::testing

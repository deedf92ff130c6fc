// The registry's rules on their own: which claim may register, what a newer
// connect or a disconnect supersedes, the account limit, and the credential
// state that outlives reconnects but not a disconnect.
#include "nimbrel/account_registry.h"

#include <gtest/gtest.h>

#include "tests/engine/scripted_drive.h"

namespace nimbrel::test_support {
namespace {

// The id's newest connect generation, as the state's lock shows it.
std::uint64_t newestGeneration(accountCredentialState& state) {
  net::MutexLock guard(state.mu);
  return state.generation;
}

class Registry : public ::testing::Test {
 protected:
  // Registers a fresh client of the id under `claim`.
  std::expected<std::shared_ptr<account>, AccountRegistry::Refused> enroll(
      const std::string& id, const AccountRegistry::Claim& claim) {
    auto client = drive_.client("c1");
    std::shared_ptr<account> replaced;
    return registry_.enroll(id, claim, client, replaced);
  }

  ScriptedDrive drive_;
  AccountRegistry registry_;
};

TEST_F(Registry, OnlyTheNewestClaimOfAnIdRegistersAndTheStateCarriesOver) {
  auto first = registry_.claim("a");
  auto second = registry_.claim("a");
  EXPECT_EQ(second.generation, first.generation + 1);
  EXPECT_EQ(second.state, first.state);  // revisions carry across reconnects
  EXPECT_FALSE(registry_.holds("a", first));
  EXPECT_EQ(enroll("a", first).error(), AccountRegistry::Refused::superseded);
  EXPECT_EQ(registry_.find("a"), nullptr);

  auto registered = enroll("a", second);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registry_.find("a"), *registered);
  EXPECT_EQ(newestGeneration(*(*registered)->credentialState), second.generation);

  // A newer claim supersedes the registered account at once, whatever comes
  // of the attempt: its generation is no longer the state's.
  auto third = registry_.claim("a");
  EXPECT_NE(newestGeneration(*(*registered)->credentialState), (*registered)->generation);
  auto client = drive_.client("c2");
  std::shared_ptr<account> replaced;
  ASSERT_TRUE(registry_.enroll("a", third, client, replaced).has_value());
  EXPECT_EQ(replaced, *registered);
}

TEST_F(Registry, ARemovalSupersedesAndForgetsOnlyIdsThatWereClaimed) {
  auto claimed = registry_.claim("a");
  auto registered = enroll("a", claimed);
  ASSERT_TRUE(registered.has_value());
  auto pending = registry_.claim("a");

  EXPECT_EQ(registry_.remove("a"), *registered);
  EXPECT_EQ(registry_.find("a"), nullptr);
  EXPECT_FALSE(registry_.holds("a", pending));
  EXPECT_EQ(enroll("a", pending).error(), AccountRegistry::Refused::superseded);
  EXPECT_NE(newestGeneration(*pending.state), pending.generation);
  auto again = registry_.claim("a");
  EXPECT_NE(again.state, pending.state);  // revisions start anew
  EXPECT_GT(again.generation, pending.generation);

  EXPECT_EQ(registry_.remove("never claimed"), nullptr);
  EXPECT_EQ(registry_.claim("never claimed").generation, 1u);
}

TEST_F(Registry, HoldsAtMostSixtyFourIdsButAnIdMayAlwaysReconnect) {
  for (std::size_t i = 0; i < kMaxAccounts; ++i) {
    auto id = std::to_string(i);
    ASSERT_TRUE(enroll(id, registry_.claim(id)).has_value());
  }
  EXPECT_EQ(enroll("one more", registry_.claim("one more")).error(),
            AccountRegistry::Refused::full);
  EXPECT_TRUE(enroll("0", registry_.claim("0")).has_value());
  (void)registry_.remove("1");
  EXPECT_TRUE(enroll("one more", registry_.claim("one more")).has_value());
}

}  // namespace
}  // namespace nimbrel::test_support

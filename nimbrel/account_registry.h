// The registry of connected accounts: the accounts under the host's ids, the
// connect generations that keep a superseded connection from answering, and
// the credential states that carry revisions across reconnects. It keeps the
// rules between the three; what a request answers is the endpoints' affair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>

#include "nimbrel/accounts.h"
#include "nimbrel/net/mutex.h"

namespace nimbrel {

inline constexpr std::size_t kMaxAccounts = 64;

class AccountRegistry {
 public:
  // A connect attempt's claim on its id.
  struct Claim {
    std::uint64_t generation = 0;
    std::shared_ptr<accountCredentialState> state;
  };

  enum class Refused { superseded, full };

  AccountRegistry() = default;
  AccountRegistry(const AccountRegistry&) = delete;
  AccountRegistry& operator=(const AccountRegistry&) = delete;

  // Raises the id's generation and returns it with the id's credential state,
  // made if the id has none. From here on the account registered under the
  // id, if any, is superseded, whatever becomes of this attempt.
  [[nodiscard]] Claim claim(const std::string& id);

  // Whether no newer connect or disconnect of the id came since the claim.
  [[nodiscard]] bool holds(const std::string& id, const Claim& claim) const;

  // Registers an account of `client` under the claim, its streams holding
  // at most `streamConnections` drive connections each, unless the claim no
  // longer holds (superseded) or the registry holds kMaxAccounts other ids
  // (full); the client stays with the caller then. The account it replaces
  // comes back in `replaced`: the caller lets it go once this returns, since
  // a provider's destructor has no business under the registry's lock.
  [[nodiscard]] std::expected<std::shared_ptr<account>, Refused> enroll(
      const std::string& id, const Claim& claim, std::unique_ptr<providers::Provider>& client,
      std::shared_ptr<account>& replaced, std::size_t streamConnections = 1);

  // The account registered under the id, or null.
  [[nodiscard]] std::shared_ptr<account> find(const std::string& id) const;

  // Ends the id: supersedes whatever connected it (an id that never passed a
  // connect's check gets no generation, so ids merely named do not pile up),
  // forgets its credential state, and hands back its account, if any, for
  // the caller to let go outside the lock.
  [[nodiscard]] std::shared_ptr<account> remove(const std::string& id);

 private:
  // Guards the three maps. Held only for short map operations: never
  // together with an account's mu, across a network call or while an answer
  // is written. Taken before a credential state's mu.
  mutable net::Mutex mu_;
  // At most kMaxAccounts.
  std::unordered_map<std::string, std::shared_ptr<account>> accounts_ GUARDED_BY(mu_);
  // Raised by every claim and by every removal of an id held here; never
  // shrinks, so an id's generations only grow.
  std::unordered_map<std::string, std::uint64_t> generations_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<accountCredentialState>> states_ GUARDED_BY(mu_);
};

}  // namespace nimbrel

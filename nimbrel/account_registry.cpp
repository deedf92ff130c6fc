/*
 * Decides which connect attempt may speak for an id by comparing numbers: a claim raises the id's
 * counter, later checks compare it with the number the claim carries, and a removal raises it
 * again. Each raise is copied into the shared credential state while the registry's lock is still
 * held, so the two agree.
 */
#include "nimbrel/account_registry.h"

#include <utility>

#include "nimbrel/net/mutex.h"

namespace nimbrel {

AccountRegistry::Claim AccountRegistry::claim(const std::string& id) {
  net::MutexLock guard(mu_);
  // A new id starts at 0, so its first claim gets 1; a reconnect gets 2 and claim 1 stops holding.
  auto generation = ++generations_[id];
  auto& state = states_[id];
  if (!state) state = std::make_shared<accountCredentialState>();
  net::MutexLock stateGuard(state->mu);
  state->generation = generation;
  return {generation, state};
}

bool AccountRegistry::holds(const std::string& id, const Claim& claim) const {
  net::MutexLock guard(mu_);
  auto generation = generations_.find(id);
  return generation != generations_.end() && generation->second == claim.generation;
}

std::expected<std::shared_ptr<account>, AccountRegistry::Refused> AccountRegistry::enroll(
    const std::string& id, const Claim& claim, std::unique_ptr<providers::Provider>& client,
    std::shared_ptr<account>& replaced, std::size_t streamConnections) {
  net::MutexLock guard(mu_);
  auto generation = generations_.find(id);
  // Checked under the lock that also covers the insertion, so no newer claim can slip in between.
  if (generation == generations_.end() || generation->second != claim.generation) {
    return std::unexpected(Refused::superseded);
  }
  // With 64 accounts registered, a 65th id is refused, but a registered id may still reconnect,
  // since replacing adds no entry.
  if (accounts_.size() >= kMaxAccounts && !accounts_.contains(id)) {
    return std::unexpected(Refused::full);
  }
  auto enrolled = std::make_shared<account>(std::move(client), claim.state, claim.generation,
                                            LinkClocks{}, streamConnections);
  replaced = std::exchange(accounts_[id], enrolled);
  return enrolled;
}

std::shared_ptr<account> AccountRegistry::find(const std::string& id) const {
  net::MutexLock guard(mu_);
  auto found = accounts_.find(id);
  return found == accounts_.end() ? nullptr : found->second;
}

std::shared_ptr<account> AccountRegistry::remove(const std::string& id) {
  net::MutexLock guard(mu_);
  if (auto generation = generations_.find(id); generation != generations_.end()) {
    // The counter outlives the removal: restarting at 1 would let an old claim numbered 1 hold
    // again.
    auto next = ++generation->second;
    if (auto state = states_.find(id); state != states_.end()) {
      net::MutexLock stateGuard(state->second->mu);
      state->second->generation = next;
    }
  }
  states_.erase(id);
  std::shared_ptr<account> removed;
  if (auto registered = accounts_.find(id); registered != accounts_.end()) {
    removed = std::move(registered->second);
    accounts_.erase(registered);
  }
  return removed;
}

}  // namespace nimbrel

/*
 * Builds an account from its parts and takes its lock with a wait that a context can cut short.
 */
#include "nimbrel/accounts.h"

namespace nimbrel {

account::account(std::unique_ptr<providers::Provider> provider,
                 std::shared_ptr<accountCredentialState> credentialState, std::uint64_t generation,
                 LinkClocks clocks, std::size_t streamConnections)
    : provider(std::move(provider)),
      links(std::move(clocks)),
      credentialState(std::move(credentialState)),
      generation(generation),
      streamConnections(streamConnections) {}

std::expected<AccountLock, net::ContextError> lockAccount(account& a, const net::Context& ctx) {
  if (auto taken = a.mu.lock(ctx); !taken) return std::unexpected(taken.error());
  // The mutex is already held here, so the guard adopts it and only has to release it.
  return AccountLock(a.mu, std::adopt_lock);
}

}  // namespace nimbrel

// Drive accounts as the engine holds them: one per successful connect, each
// with its drive client, its link cache and the lock that orders its drive
// work, and the credential state that all accounts of one id share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "nimbrel/context_mutex.h"
#include "nimbrel/link_cache.h"
#include "nimbrel/net/context.h"
#include "nimbrel/net/mutex.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel {

// One per account id from its first connect until its disconnect, shared by
// every account of that id, so revisions carry across reconnects.
//
// mu guards the fields below. Lock order: an account's mu, then this mu, then
// any lock inside the provider (Credential is called with this mu held, and
// with the account's too when an answer is settled under it); the registry's
// lock, then this mu.
struct accountCredentialState {
  net::Mutex mu;
  std::string credential GUARDED_BY(mu);        // the one last reported to the host
  std::uint64_t revision GUARDED_BY(mu) = 0;    // 0 until the first report; +1 per change
  std::uint64_t generation GUARDED_BY(mu) = 0;  // the id's newest connect generation
};

// One per successful connect. Shared by the registry and every request that
// looked it up: a request finishes on the account it started with, even after
// a reconnect or disconnect replaced it.
struct account {
  account(std::unique_ptr<providers::Provider> provider,
          std::shared_ptr<accountCredentialState> credentialState, std::uint64_t generation,
          LinkClocks clocks = {}, std::size_t streamConnections = 1);

  // Serialises the work on the account that calls its drive: listing,
  // resolving a link the cache lacks, and the asset proxy's retry and probe;
  // held across those provider calls. Work that calls no drive (a cached
  // link, the credential, an observed response) does not wait for it. Fair:
  // waiters are served in the order they came. Taken before
  // credentialState->mu and the links' own lock, never while the registry's
  // lock is held.
  ContextMutex mu;
  const std::unique_ptr<providers::Provider> provider;
  LinkCache links;  // locks itself
  const std::shared_ptr<accountCredentialState> credentialState;
  // The connect generation that made it: it answers only while this is the
  // state's generation.
  const std::uint64_t generation;
  // The most drive connections one player's stream may hold at once.
  const std::size_t streamConnections;
};

// An account's mu, held by the work on the account.
using AccountLock = std::unique_lock<ContextMutex>;

// The account's mu, unless `ctx` ends first.
[[nodiscard]] std::expected<AccountLock, net::ContextError> lockAccount(account& a,
                                                                        const net::Context& ctx);

}  // namespace nimbrel

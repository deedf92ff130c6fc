// The account registry: drive accounts connected under the host's own ids,
// connect generations that keep superseded connections from answering, the
// account envelope that reports the credential and its revision in every
// answer about an account, and the account endpoints.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/context_mutex.h"
#include "nimbrel/links.h"
#include "nimbrel/net/context.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel {

struct server;

inline constexpr std::size_t kMaxAccounts = 64;

// One per account id from its first connect until its disconnect, shared by
// every account of that id, so revisions carry across reconnects.
//
// mu guards the fields below. Lock order: an account's mu, then this mu, then
// any lock inside the provider (Credential is called with this mu held, and
// with the account's too when an answer is settled under it); the server's
// mu, then this mu.
struct accountCredentialState {
  std::mutex mu;
  std::string credential;        // the one last reported to the host
  std::uint64_t revision = 0;    // 0 until the first report; +1 per change reported
  std::uint64_t generation = 0;  // the id's newest connect generation
};

// One per successful connect. Shared by the registry and every request that
// looked it up: a request finishes on the account it started with, even after
// a reconnect or disconnect replaced it.
struct account {
  account(std::unique_ptr<providers::Provider> provider,
          std::shared_ptr<accountCredentialState> credentialState, std::uint64_t generation,
          LinkClocks clocks = {});

  // Serialises the work on the account that calls its drive: listing,
  // resolving a link the cache lacks, and the asset proxy's retry and probe;
  // held across those provider calls. Work that calls no drive (a cached
  // link, the credential, an observed response) does not wait for it. Fair:
  // waiters are served in the order they came. Taken before
  // credentialState->mu and the links' own lock, never while the server's mu
  // is held.
  ContextMutex mu;
  const std::unique_ptr<providers::Provider> provider;
  LinkCache links;  // locks itself
  const std::shared_ptr<accountCredentialState> credentialState;
  // The connect generation that made it: it answers only while this is the
  // state's generation.
  const std::uint64_t generation;
};

// An account's mu, held by the work on the account.
using AccountLock = std::unique_lock<ContextMutex>;

// The account's mu, unless `ctx` ends first.
[[nodiscard]] std::expected<AccountLock, net::ContextError> lockAccount(account& a,
                                                                        const net::Context& ctx);

// An answer member's value: text, a flag, a count, an object of strings (in
// the map's order, which is the byte order of the names), or listing entries
// (records, their fields in declared order).
using MemberValue = std::variant<std::string, bool, std::uint64_t,
                                 std::map<std::string, std::string>, std::vector<providers::Entry>>;
// An answer's members by name; the map gives them in byte order of the names.
using Members = std::map<std::string, MemberValue>;

// The registered account of the id; when there is none, answers 404
// "account_not_connected" and returns null.
[[nodiscard]] std::shared_ptr<account> getAccount(server& s, net::ResponseWriter& response,
                                                  const std::string& accountID);

// The account envelope: the members with "credential" and
// "credential_revision" added, the revision raised when the provider's
// credential changed since the last report. A superseded account answers 409
// "connection_superseded" instead and leaves the state untouched.
//
// `held` is the account's mu when the answer was settled under it, in the
// account's order of work, and is let go before the answer goes out, so that
// no other request on the account waits on this client's socket. It is empty
// for answers that called no drive (a cached link, the credential) or whose
// wait for the account ended first. The credential is read under the state's
// mu alone either way: providers guard what Credential reads.
void writeAccountJSON(net::ResponseWriter& response, unsigned status, Members members, account& a,
                      AccountLock& held);

// The error envelope through writeAccountJSON, so it carries the credential
// members too; `held` as there.
void writeAccountError(net::ResponseWriter& response, unsigned status,
                       const providers::Failure& failure, account& a, AccountLock& held);

// POST /v1/accounts/connect, /v1/accounts/disconnect, /v1/accounts/credential.
void connect(server& s, net::ServerRequest& request, net::ResponseWriter& response);
void disconnect(server& s, net::ServerRequest& request, net::ResponseWriter& response);
void credential(server& s, net::ServerRequest& request, net::ResponseWriter& response);

}  // namespace nimbrel

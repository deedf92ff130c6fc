#include "nimbrel/accounts.h"

#include <boost/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "nimbrel/net/json_writer.h"
#include "nimbrel/server.h"

namespace nimbrel {

namespace {

using providers::ErrorRef;

constexpr std::size_t kMaxAccountIDBytes = 200;

const ErrorRef ErrConnectionSuperseded = std::make_shared<const providers::Error>(
    providers::Error{"connection_superseded", "此连接请求已取消。"});
const ErrorRef ErrAccountLimit = std::make_shared<const providers::Error>(
    providers::Error{"account_limit", "已连接的网盘账号过多。"});
const ErrorRef ErrAccountNotConnected = std::make_shared<const providers::Error>(
    providers::Error{"account_not_connected", "请重新连接此网盘账号。"});

bool validAccountID(std::string_view id) {
  constexpr std::string_view kRefused("\r\n\0", 3);
  return !id.empty() && id.size() <= kMaxAccountIDBytes &&
         id.find_first_of(kRefused) == std::string_view::npos;
}

void writeMember(net::JsonWriter& writer, const MemberValue& value) {
  // Members are written as record fields of the same types are.
  std::visit([&writer](const auto& member) { net::json_detail::writeValue(writer, member); },
             value);
}

std::string membersJSON(const Members& members) {
  std::string json;
  net::JsonWriter writer(json);
  writer.beginObject();
  for (const auto& [name, value] : members) {
    writer.key(name);
    writeMember(writer, value);
  }
  writer.endObject();
  return json;
}

// Adds the credential members, raising the revision when the credential
// changed; false for a superseded account, whose state stays as it was.
bool addCredential(Members& members, account& a) {
  auto& state = *a.credentialState;
  std::lock_guard<std::mutex> guard(state.mu);
  if (state.generation != a.generation) return false;
  auto credential = a.provider->Credential();
  if (state.revision == 0 || credential != state.credential) {
    ++state.revision;
    state.credential = std::move(credential);
  }
  members["credential"] = state.credential;
  members["credential_revision"] = state.revision;
  return true;
}

// A connect attempt's claim on its id.
struct Claim {
  std::uint64_t generation = 0;
  std::shared_ptr<accountCredentialState> state;
};

// Raises the id's generation and returns it with the id's credential state,
// made if the id has none. From here on the account registered under the id,
// if any, is superseded, whatever becomes of this attempt.
Claim claimGeneration(server& s, const std::string& id) {
  std::lock_guard<std::mutex> registry(s.mu);
  auto generation = ++s.connectGeneration[id];
  auto& state = s.credentialStates[id];
  if (!state) state = std::make_shared<accountCredentialState>();
  std::lock_guard<std::mutex> guard(state->mu);
  state->generation = generation;
  return {generation, state};
}

// Whether no newer connect or disconnect of the id came since the claim and
// the attempt may still answer. The caller holds the server's mu.
bool claimHolds(const server& s, const std::string& id, const Claim& claim,
                const net::Context& ctx) {
  return s.connectGeneration.at(id) == claim.generation && !ctx.err();
}

void answerFailedConnect(server& s, net::ResponseWriter& response, const std::string& id,
                         const Claim& claim, const net::Context& ctx, Connected connected) {
  bool holds;
  {
    std::lock_guard<std::mutex> registry(s.mu);
    holds = claimHolds(s, id, claim, ctx);
  }
  if (!holds) {
    writeError(response, 409, ErrConnectionSuperseded);
    return;
  }
  if (!connected.client) {
    writeError(response, 422, *connected.failure);
    return;
  }
  // Never registered: it only reports the credential the drive renewed while
  // refusing, which the host should keep.
  account refused(std::move(connected.client), claim.state, claim.generation);
  AccountLock lock(refused.mu);
  writeAccountError(response, 422, *connected.failure, refused, lock);
}

struct Refusal {
  unsigned status;
  ErrorRef error;
};

// Registers the client's account unless the claim no longer holds or the
// registry is full. A refused client and the account a new one replaces stay
// with the caller, to be let go once the server's mu is released: a
// provider's destructor has no business under it.
std::expected<std::shared_ptr<account>, Refusal> registerAccount(
    server& s, const std::string& id, const Claim& claim, const net::Context& ctx,
    std::unique_ptr<providers::Provider>& client, std::shared_ptr<account>& replaced) {
  std::lock_guard<std::mutex> registry(s.mu);
  if (!claimHolds(s, id, claim, ctx)) {
    return std::unexpected(Refusal{409, ErrConnectionSuperseded});
  }
  if (s.accounts.size() >= kMaxAccounts && !s.accounts.contains(id)) {
    return std::unexpected(Refusal{422, ErrAccountLimit});
  }
  auto registered = std::make_shared<account>(std::move(client), claim.state, claim.generation);
  replaced = std::exchange(s.accounts[id], registered);
  return registered;
}

Connected construct(const server& s, const net::Context& ctx, const connectionRequest& request) {
  auto connector = s.connectors.find(request.provider);
  if (connector == s.connectors.end()) return {nullptr, providers::ErrInvalidRequest};
  auto connected = connector->second(ctx, request);
  // A constructor that gave nothing back failed in a way it did not say.
  if (!connected.client && !connected.failure)
    connected.failure = providers::ErrProviderUnavailable;
  return connected;
}

}  // namespace

account::account(std::unique_ptr<providers::Provider> provider,
                 std::shared_ptr<accountCredentialState> credentialState, std::uint64_t generation,
                 LinkClocks clocks)
    : provider(std::move(provider)),
      links(std::move(clocks)),
      credentialState(std::move(credentialState)),
      generation(generation) {}

std::expected<AccountLock, net::ContextError> lockAccount(account& a, const net::Context& ctx) {
  if (auto taken = a.mu.lock(ctx); !taken) return std::unexpected(taken.error());
  return AccountLock(a.mu, std::adopt_lock);
}

std::shared_ptr<account> getAccount(server& s, net::ResponseWriter& response,
                                    const std::string& accountID) {
  std::shared_ptr<account> found;
  {
    std::lock_guard<std::mutex> registry(s.mu);
    if (auto it = s.accounts.find(accountID); it != s.accounts.end()) found = it->second;
  }
  if (!found) writeError(response, 404, ErrAccountNotConnected);
  return found;
}

void writeAccountJSON(net::ResponseWriter& response, unsigned status, Members members, account& a,
                      AccountLock& held) {
  bool current = addCredential(members, a);
  if (held) held.unlock();
  if (!current) {
    writeError(response, 409, ErrConnectionSuperseded);
    return;
  }
  writeJSONText(response, status, membersJSON(members));
}

void writeAccountError(net::ResponseWriter& response, unsigned status,
                       const providers::Failure& failure, account& a, AccountLock& held) {
  auto error = providers::SafeError(failure);
  response.headers().set("X-Tessary-Error", error->Code);
  writeAccountJSON(response, status, {{"code", error->Code}, {"error", error->Message}}, a, held);
}

void connect(server& s, net::ServerRequest& request, net::ResponseWriter& response) {
  connectionRequest connection;
  if (!decode(response, request, connection)) return;
  const auto& id = connection.accountID;
  if (!validAccountID(id)) {
    writeError(response, 400, providers::ErrInvalidRequest);
    return;
  }
  auto claim = claimGeneration(s, id);
  auto ctx = request.context().withTimeout(s.deadlines.connect);
  auto connected = construct(s, ctx, connection);
  if (connected.failure) {
    answerFailedConnect(s, response, id, claim, ctx, std::move(connected));
    return;
  }
  std::shared_ptr<account> replaced;
  auto registered = registerAccount(s, id, claim, ctx, connected.client, replaced);
  if (!registered) {
    writeError(response, registered.error().status, registered.error().error);
    return;
  }
  auto& connectedAccount = **registered;
  // Registered, the account is connected whatever comes next: only a client
  // that went away (or a stop) ends the wait, and it needs no answer.
  auto lock = lockAccount(connectedAccount, request.context());
  if (!lock) return;
  auto& provider = *connectedAccount.provider;
  writeAccountJSON(response, 200, {{"name", provider.Name()}, {"root_id", provider.Root()}},
                   connectedAccount, *lock);
}

void disconnect(server& s, net::ServerRequest& request, net::ResponseWriter& response) {
  fileRequest disconnection;
  if (!decode(response, request, disconnection)) return;
  std::shared_ptr<account> removed;  // let go after the server's mu, as in connect
  {
    std::lock_guard<std::mutex> registry(s.mu);
    const auto& id = disconnection.accountID;
    // An id that never passed connect's check has nothing to supersede and
    // gets no entry, so ids the host merely names do not pile up.
    if (auto generation = s.connectGeneration.find(id); generation != s.connectGeneration.end()) {
      auto next = ++generation->second;
      if (auto state = s.credentialStates.find(id); state != s.credentialStates.end()) {
        std::lock_guard<std::mutex> guard(state->second->mu);
        state->second->generation = next;
      }
    }
    s.credentialStates.erase(id);
    if (auto registered = s.accounts.find(id); registered != s.accounts.end()) {
      removed = std::move(registered->second);
      s.accounts.erase(registered);
    }
  }
  writeJSON(response, 200, boost::json::object{{"disconnected", true}});
}

void credential(server& s, net::ServerRequest& request, net::ResponseWriter& response) {
  fileRequest named;
  if (!decode(response, request, named)) return;
  auto found = getAccount(s, response, named.accountID);
  if (!found) return;
  // Reading the credential calls no drive: no work on the account is waited for.
  AccountLock none;
  writeAccountJSON(response, 200, {}, *found, none);
}

}  // namespace nimbrel

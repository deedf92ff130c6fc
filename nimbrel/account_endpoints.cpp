#include "nimbrel/account_endpoints.h"

#include <boost/json.hpp>
#include <string_view>
#include <utility>

#include "nimbrel/envelope.h"
#include "nimbrel/requests.h"

namespace nimbrel {

namespace {

using providers::ErrorRef;

constexpr std::size_t kMaxAccountIDBytes = 200;
constexpr std::int64_t kMostStreamConnections = 8;

const ErrorRef ErrAccountLimit = std::make_shared<const providers::Error>(
    providers::Error{"account_limit", "已连接的网盘账号过多。"});

bool validAccountID(std::string_view id) {
  constexpr std::string_view kRefused("\r\n\0", 3);
  return !id.empty() && id.size() <= kMaxAccountIDBytes &&
         id.find_first_of(kRefused) == std::string_view::npos;
}

bool validStreamConnections(std::int64_t connections) {
  return connections >= 0 && connections <= kMostStreamConnections;
}

// Drive connections one player's stream may hold at once, unless the host
// chose otherwise. Baidu's own clients tell users to keep to one, since
// parallel downloads get accounts flagged; Quark's reads a file in a few
// large ranges, as the tools that split downloads over 2 or 3 do.
std::size_t streamConnectionsFor(const connectionRequest& request) {
  if (request.streamConnections > 0) return static_cast<std::size_t>(request.streamConnections);
  if (request.provider == "baidu") return 1;
  if (request.provider == "quark") return 3;
  return 4;
}

// Whether the attempt may still answer for its id: no newer connect or
// disconnect came, and its own client has not gone.
bool stillCurrent(const AccountRegistry& registry, const std::string& id,
                  const AccountRegistry::Claim& claim, const net::Context& ctx) {
  return !ctx.err() && registry.holds(id, claim);
}

// `client` is null unless the drive was reached and refused: then its
// renewed credential is reported.
void answerFailedConnect(const AccountRegistry& registry, net::ResponseWriter& response,
                         const std::string& id, const AccountRegistry::Claim& claim,
                         const net::Context& ctx, const providers::Failure& failure,
                         std::unique_ptr<providers::Provider> client) {
  if (!stillCurrent(registry, id, claim, ctx)) {
    writeError(response, 409, ErrConnectionSuperseded);
    return;
  }
  if (!client) {
    writeError(response, 422, failure);
    return;
  }
  // Never registered: it only reports the credential the drive renewed while
  // refusing, which the host should keep.
  account refused(std::move(client), claim.state, claim.generation);
  AccountLock lock(refused.mu);
  writeAccountError(response, 422, failure, refused, lock);
}

Connected construct(const Connectors& connectors, const net::Context& ctx,
                    const connectionRequest& request) {
  auto connector = connectors.find(request.provider);
  if (connector == connectors.end()) return {nullptr, providers::ErrInvalidRequest};
  auto connected = connector->second(ctx, request);
  // A constructor that gave nothing back failed in a way it did not say.
  if (!connected.client && !connected.failure)
    connected.failure = providers::ErrProviderUnavailable;
  return connected;
}

Refusal refusalOf(AccountRegistry::Refused refused) {
  switch (refused) {
    case AccountRegistry::Refused::full:
      return {422, ErrAccountLimit};
    case AccountRegistry::Refused::superseded:
      break;
  }
  return {409, ErrConnectionSuperseded};
}

}  // namespace

void connect(AccountRegistry& registry, const Connectors& connectors, net::Clock::duration deadline,
             net::ServerRequest& request, net::ResponseWriter& response) {
  auto connection = decode<connectionRequest>(request);
  if (!connection) return writeRefusal(response, connection.error());
  const auto& id = connection->accountID;
  if (!validAccountID(id) || !validStreamConnections(connection->streamConnections)) {
    return writeError(response, 400, providers::ErrInvalidRequest);
  }
  auto claim = registry.claim(id);
  auto ctx = request.context().withTimeout(deadline);
  auto connected = construct(connectors, ctx, *connection);
  if (connected.failure) {
    return answerFailedConnect(registry, response, id, claim, ctx, *connected.failure,
                               std::move(connected.client));
  }
  if (ctx.err()) return writeError(response, 409, ErrConnectionSuperseded);
  std::shared_ptr<account> replaced;
  auto enrolled =
      registry.enroll(id, claim, connected.client, replaced, streamConnectionsFor(*connection));
  if (!enrolled) return writeRefusal(response, refusalOf(enrolled.error()));
  auto& connectedAccount = **enrolled;
  // Registered, the account is connected whatever comes next: only a client
  // that went away (or a stop) ends the wait, and it needs no answer.
  auto lock = lockAccount(connectedAccount, request.context());
  if (!lock) return;
  auto& provider = *connectedAccount.provider;
  writeAccountJSON(response, 200, {{"name", provider.Name()}, {"root_id", provider.Root()}},
                   connectedAccount, *lock);
}

void disconnect(AccountRegistry& registry, net::ServerRequest& request,
                net::ResponseWriter& response) {
  auto disconnection = decode<fileRequest>(request);
  if (!disconnection) return writeRefusal(response, disconnection.error());
  // Let go here, outside the registry's lock.
  auto removed = registry.remove(disconnection->accountID);
  writeJSON(response, 200, boost::json::object{{"disconnected", true}});
}

void credential(const AccountRegistry& registry, net::ServerRequest& request,
                net::ResponseWriter& response) {
  auto named = decode<fileRequest>(request);
  if (!named) return writeRefusal(response, named.error());
  auto found = getAccount(registry, named->accountID);
  if (!found) return writeRefusal(response, found.error());
  // Reading the credential calls no drive: no work on the account is waited for.
  AccountLock none;
  writeAccountJSON(response, 200, {}, **found, none);
}

}  // namespace nimbrel

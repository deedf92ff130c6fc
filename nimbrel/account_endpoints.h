// The account endpoints: connect a drive account under the host's own id,
// disconnect it, and report its credential.
#pragma once

#include "nimbrel/account_registry.h"
#include "nimbrel/connectors.h"
#include "nimbrel/net/context.h"
#include "nimbrel/net/http_server.h"

namespace nimbrel {

// POST /v1/accounts/connect: the drive client made and probed within
// `deadline`, the wait for the drive included.
void connect(AccountRegistry& registry, const Connectors& connectors, net::Clock::duration deadline,
             net::ServerRequest& request, net::ResponseWriter& response);
// POST /v1/accounts/disconnect.
void disconnect(AccountRegistry& registry, net::ServerRequest& request,
                net::ResponseWriter& response);
// POST /v1/accounts/credential.
void credential(const AccountRegistry& registry, net::ServerRequest& request,
                net::ResponseWriter& response);

}  // namespace nimbrel

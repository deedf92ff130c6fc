// Folder listing: the entries of one folder of a connected account, as its
// provider reports them.
#pragma once

#include "nimbrel/net/context.h"
#include "nimbrel/net/http_server.h"

namespace nimbrel {

class AccountRegistry;

// POST /v1/files/list: the entries within `deadline`, the wait for the
// account included.
void list(const AccountRegistry& registry, net::Clock::duration deadline,
          net::ServerRequest& request, net::ResponseWriter& response);

}  // namespace nimbrel

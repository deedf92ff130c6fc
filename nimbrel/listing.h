// Folder listing: the entries of one folder of a connected account, as its
// provider reports them.
#pragma once

#include "nimbrel/net/context.h"
#include "nimbrel/net/http_server.h"

namespace nimbrel {

class AccountRegistry;
struct AssetProxy;

// POST /v1/files/list: the entries within `deadline`, the wait for the
// account included. A drive that serves all its files from one place it
// knows gets a connection of `assets` opened there, for the file the user
// picks next.
void list(const AccountRegistry& registry, AssetProxy& assets, net::Clock::duration deadline,
          net::ServerRequest& request, net::ResponseWriter& response);

}  // namespace nimbrel

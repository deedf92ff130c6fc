// Folder listing: the entries of one folder of a connected account, as its
// provider reports them.
#pragma once

#include "nimbrel/net/http_server.h"

namespace nimbrel {

struct server;

// POST /v1/files/list.
void list(server& s, net::ServerRequest& request, net::ResponseWriter& response);

}  // namespace nimbrel

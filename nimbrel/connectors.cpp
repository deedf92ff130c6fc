#include "nimbrel/connectors.h"

#include "nimbrel/providers/webdav.h"

namespace nimbrel {

Connectors providerConnectors() {
  return {
      {"webdav",
       [](const net::Context& ctx, const connectionRequest& request) {
         return connectedFrom(
             providers::NewWebDAV(ctx, request.endpoint, request.username, request.password));
       }},
  };
}

}  // namespace nimbrel

#include "nimbrel/connectors.h"

#include "nimbrel/providers/baidu.h"
#include "nimbrel/providers/webdav.h"

namespace nimbrel {

Connectors providerConnectors() {
  return {
      {"baidu",
       [](const net::Context& ctx, const connectionRequest& request) {
         return connectedFrom(providers::NewBaidu(ctx, request.credential));
       }},
      {"webdav",
       [](const net::Context& ctx, const connectionRequest& request) {
         return connectedFrom(
             providers::NewWebDAV(ctx, request.endpoint, request.username, request.password));
       }},
  };
}

}  // namespace nimbrel

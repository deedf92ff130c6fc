#include "nimbrel/connectors.h"

#include "nimbrel/providers/webdav.h"

namespace nimbrel {

Connectors providerConnectors(const DriveSettings& drives) {
  return {
      {"baidu",
       [drives](const net::Context& ctx, const connectionRequest& request) {
         return connectedFrom(providers::NewBaidu(ctx, request.credential, drives.baidu,
                                                  *drives.http, drives.downloads));
       }},
      {"quark",
       [drives](const net::Context& ctx, const connectionRequest& request) {
         auto connection = providers::NewQuark(ctx, request.credential, drives.quark, *drives.http);
         return Connected{std::move(connection.client), std::move(connection.error)};
       }},
      {"webdav",
       [drives](const net::Context& ctx, const connectionRequest& request) {
         return connectedFrom(providers::NewWebDAV(ctx, request.endpoint, request.username,
                                                   request.password, *drives.http));
       }},
  };
}

}  // namespace nimbrel

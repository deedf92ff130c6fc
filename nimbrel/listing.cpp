#include "nimbrel/listing.h"

#include "nimbrel/server.h"

namespace nimbrel {

void list(server& s, net::ServerRequest& request, net::ResponseWriter& response) {
  fileRequest folder;
  if (!decode(response, request, folder)) return;
  auto listed = getAccount(s, response, folder.accountID);
  if (!listed) return;
  auto ctx = request.context().withTimeout(s.deadlines.list);
  auto locked = lockAccount(*listed, ctx);
  if (!locked) {
    AccountLock none;
    writeAccountError(response, 422, locked.error(), *listed, none);
    return;
  }
  auto& lock = *locked;

  auto& provider = *listed->provider;
  auto folderID = folder.folderID.empty() ? provider.Root() : folder.folderID;
  auto path = folder.path.empty() ? std::string("/") : folder.path;
  auto entries = provider.List(ctx, folderID, path);
  if (!entries) {
    writeAccountError(response, 422, entries.error(), *listed, lock);
    return;
  }
  writeAccountJSON(response, 200,
                   {{"entries", std::move(*entries)},
                    {"folder_id", std::move(folderID)},
                    {"path", std::move(path)}},
                   *listed, lock);
}

}  // namespace nimbrel

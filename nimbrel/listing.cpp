#include "nimbrel/listing.h"

#include "nimbrel/account_registry.h"
#include "nimbrel/asset.h"
#include "nimbrel/envelope.h"
#include "nimbrel/requests.h"

namespace nimbrel {

void list(const AccountRegistry& registry, AssetProxy& assets, net::Clock::duration deadline,
          net::ServerRequest& request, net::ResponseWriter& response) {
  auto folder = decode<fileRequest>(request);
  if (!folder) return writeRefusal(response, folder.error());
  auto found = getAccount(registry, folder->accountID);
  if (!found) return writeRefusal(response, found.error());
  auto& listed = **found;
  auto ctx = request.context().withTimeout(deadline);
  auto locked = lockAccount(listed, ctx);
  if (!locked) {
    AccountLock none;
    return writeAccountError(response, 422, locked.error(), listed, none);
  }
  auto& lock = *locked;

  auto& provider = *listed.provider;
  auto folderID = folder->folderID.empty() ? provider.Root() : folder->folderID;
  auto path = folder->path.empty() ? std::string("/") : folder->path;
  auto entries = provider.List(ctx, folderID, path);
  if (!entries) return writeAccountError(response, 422, entries.error(), listed, lock);
  if (auto* origin = providers::capability<providers::AssetOriginCapability>(provider)) {
    connectAhead(assets, listed, origin->AssetOrigin(), "OPTIONS");
  }
  // Moved in one by one: a braced list's elements are const, so the map
  // would copy them, and the entries of a large folder twice over.
  Members answer;
  answer.emplace("entries", std::move(*entries));
  answer.emplace("folder_id", std::move(folderID));
  answer.emplace("path", std::move(path));
  writeAccountJSON(response, 200, std::move(answer), listed, lock);
}

}  // namespace nimbrel

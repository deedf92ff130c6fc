#include "nimbrel/asset_query.h"

#include "nimbrel/net/url_text.h"

namespace nimbrel {

fileRequest readAssetQuery(std::string_view query) {
  auto member = [&](std::string_view name) { return net::formValue(query, name).value_or(""); };
  fileRequest file;
  file.accountID = member("account_id");
  file.fileID = member("file_id");
  file.path = member("path");
  file.purpose = member("purpose");
  return file;
}

}  // namespace nimbrel

// libFuzzer target for the binding of Quark's listing and download answers.
// Any answer binds or fails cleanly; each listed item with an id becomes an
// entry that keeps that id and reaches the host whole; a download URL that
// ValidURL accepts stays valid as the client escapes it to fetch it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/written_entry.h"
#include "nimbrel/net/url_text.h"
#include "nimbrel/providers/drive_http.h"
#include "nimbrel/providers/quark_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = net::parseJson(text, net::TrailingData::ignored);
  if (!answer) return 0;
  if (providers::QuarkListing listing; net::bindJson(*answer, listing)) {
    for (auto& file : listing.data.list) {
      if (file.ID.empty()) continue;
      auto id = file.ID;
      auto entry = providers::entryOf(std::move(file));
      if (entry.ID != id) std::abort();
      fuzz::checkWrittenEntry(entry);
    }
  }
  if (providers::QuarkDownloads downloads; net::bindJson(*answer, downloads)) {
    for (const auto& download : downloads.data) {
      if (providers::ValidURL(download.DownloadURL) &&
          !providers::ValidURL(net::escapeUnsafeURIBytes(download.DownloadURL))) {
        std::abort();
      }
    }
  }
  return 0;
}

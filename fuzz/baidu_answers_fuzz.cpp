// libFuzzer target for the binding of Baidu's listing and download answers.
// Any answer binds or fails cleanly; each listed item with a number becomes
// an entry named by it that reaches the host whole; a valid download link
// comes back valid with the access token as its one "access_token" member,
// and rewriting that link again changes nothing.
#include <boost/url/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/written_entry.h"
#include "nimbrel/net/url_text.h"
#include "nimbrel/providers/baidu_answers.h"
#include "nimbrel/providers/drive_http.h"

namespace {

// Reserved bytes and UTF-8, as no drive promises its tokens are free of them.
constexpr std::string_view kToken = "121.a+b/c=&%d 中";

void checkDownloadLink(const std::string& dlink) {
  using namespace nimbrel;
  auto link = providers::withAccessToken(dlink, kToken);
  if (!link) return;
  auto url = boost::urls::parse_uri(*link);
  if (!providers::ValidURL(*link) || !url) std::abort();
  std::size_t tokens = 0;
  for (auto member : url->params()) {
    if (member.key == "access_token" && (++tokens > 1 || member.value != kToken)) std::abort();
  }
  if (tokens != 1 || net::formValue(url->encoded_query(), "access_token") != kToken) std::abort();
  if (providers::withAccessToken(*link, kToken) != link) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = net::parseJson(text, net::TrailingData::ignored);
  if (!answer) return 0;
  if (providers::BaiduListing listing; net::bindJson(*answer, listing)) {
    for (auto& file : listing.List) {
      if (file.ID == 0) continue;
      auto id = std::to_string(file.ID);
      auto entry = providers::entryOf(std::move(file));
      if (entry.ID != id) std::abort();
      fuzz::checkWrittenEntry(entry);
    }
  }
  if (providers::BaiduDownloads downloads; net::bindJson(*answer, downloads)) {
    for (const auto& download : downloads.List) checkDownloadLink(download.Dlink);
  }
  return 0;
}

// libFuzzer target for the asset proxy's query. What is read from any query,
// written back as the resolve answer writes proxy URLs, reads back the same,
// whatever members follow; so do four texts the input splits into at its
// line feeds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nimbrel/asset_query.h"
#include "nimbrel/links.h"

namespace {

using nimbrel::fileRequest;

bool same(const fileRequest& a, const fileRequest& b) {
  return a.accountID == b.accountID && a.fileID == b.fileID && a.path == b.path &&
         a.purpose == b.purpose && a.folderID.empty() && b.folderID.empty() && !a.direct &&
         !b.direct;
}

// Through the proxy URL and back, with `tail` after the members it wrote.
fileRequest roundTrip(const fileRequest& file, std::string_view tail) {
  auto url = nimbrel::proxyURL("http://127.0.0.1:1", file);
  auto query = url.substr(url.find('?') + 1) + '&' + std::string(tail);
  return nimbrel::readAssetQuery(query);
}

std::string_view nextLine(std::string_view& text) {
  auto end = text.find('\n');
  auto line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto read = nimbrel::readAssetQuery(input);
  if (!same(roundTrip(read, input), read)) std::abort();

  auto rest = input;
  fileRequest split;
  split.accountID = nextLine(rest);
  split.fileID = nextLine(rest);
  split.path = nextLine(rest);
  split.purpose = rest;
  if (!same(roundTrip(split, input), split)) std::abort();
  return 0;
}

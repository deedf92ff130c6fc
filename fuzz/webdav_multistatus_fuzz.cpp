// libFuzzer target for the WebDAV client's reading of a listing: the body of
// a PROPFIND answer, however malformed, either fails the listing cleanly or
// gives entries that are all direct children of the listed folder, and the
// pieces the body arrives in change nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrel/providers/webdav_multistatus.h"
#include "tests/support/piecewise_body.h"

namespace {

using namespace nimbrel;

constexpr std::string_view kFolder = "/Show [2020]";

bool isDirectChild(const providers::Entry& entry) {
  std::string_view id = entry.ID;
  if (!id.starts_with(kFolder) || !id.substr(kFolder.size()).starts_with('/')) return false;
  auto name = id.substr(kFolder.size() + 1);
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool sameEntries(const providers::Entry& a, const providers::Entry& b) {
  return a.ID == b.ID && a.Name == b.Name && a.IsDirectory == b.IsDirectory && a.Size == b.Size &&
         a.Modified == b.Modified && a.Created == b.Created;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const boost::urls::url folderURL("http://dav.example:8080/dav/Show%20%5B2020%5D/");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto read = [&](std::size_t piece) {
    test_support::PiecewiseBody body(input, piece);
    return providers::readMultistatus(body, {.url = folderURL, .base = "/dav", .path = kFolder});
  };
  auto entries = read(4096);
  // Small pieces cut tokens and UTF-8 sequences wherever they can be cut.
  auto again = read(size % 7 + 1);
  if (entries.has_value() != again.has_value()) std::abort();
  if (!entries) {
    if (providers::SafeError(entries.error())->Code != providers::SafeError(again.error())->Code) {
      std::abort();
    }
    return 0;
  }
  if (entries->size() != again->size()) std::abort();
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto& entry = (*entries)[i];
    if (!isDirectChild(entry) || entry.Modified.empty() || !sameEntries(entry, (*again)[i])) {
      std::abort();
    }
  }
  return 0;
}

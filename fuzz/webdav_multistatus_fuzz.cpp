// libFuzzer target for the WebDAV client's reading of a listing: the body of
// a PROPFIND answer, however malformed, either fails the listing cleanly or
// gives entries that are all direct children of the listed folder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrel/providers/webdav_multistatus.h"

namespace {

using namespace nimbrel;

// The input as a response body, handed out in pieces of at most 4 KiB.
class InputBody final : public net::Body {
 public:
  explicit InputBody(std::string_view bytes) : rest_(bytes) {}

  net::Result<std::size_t> read(char* buffer, std::size_t size) override {
    auto count = rest_.copy(buffer, std::min<std::size_t>(size, 4096));
    rest_.remove_prefix(count);
    return count;
  }
  void close() override {}

 private:
  std::string_view rest_;
};

constexpr std::string_view kFolder = "/Show [2020]";

bool isDirectChild(const providers::Entry& entry) {
  std::string_view id = entry.ID;
  if (!id.starts_with(kFolder) || !id.substr(kFolder.size()).starts_with('/')) return false;
  auto name = id.substr(kFolder.size() + 1);
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const boost::urls::url folderURL("http://dav.example:8080/dav/Show%20%5B2020%5D/");
  InputBody body({reinterpret_cast<const char*>(data), size});
  auto entries =
      providers::readMultistatus(body, {.url = folderURL, .base = "/dav", .path = kFolder});
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    if (!isDirectChild(entry) || entry.Modified.empty()) std::abort();
  }
  return 0;
}

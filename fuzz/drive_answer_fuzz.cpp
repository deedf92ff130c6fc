// libFuzzer target for what a drive's answer says of its file: any status
// and headers are read without a fault, the bytes an answer owes lie within
// the complete length it gives, and a later answer passes only for the
// bytes from where they were asked.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrel/file_version.h"

namespace {

// "STATUS\nName: value\n..." into a response.
nimbrel::net::Response answerOf(std::string_view text) {
  nimbrel::net::Response response;
  auto line = text.substr(0, text.find('\n'));
  std::from_chars(line.data(), line.data() + line.size(), response.status);
  text.remove_prefix(std::min(text.size(), line.size() + 1));
  while (!text.empty()) {
    line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    response.headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = answerOf(text);
  auto resumable = nimbrel::resumableAnswer(answer);
  if (!resumable) return 0;
  const auto& [version, owed] = *resumable;
  if (owed.first >= owed.end || owed.end > version.completeLength) std::abort();
  for (auto from : {owed.first, owed.first + 1}) {
    auto carried = nimbrel::continuation(version, answer, from);
    if (carried && (carried->first != from || carried->end > version.completeLength)) std::abort();
  }
  return 0;
}

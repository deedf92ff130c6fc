// libFuzzer target for the JSON reader and writer: any input either fails
// cleanly or binds, and whatever the writer emits parses back.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "nimbrel/net/json_reader.h"
#include "nimbrel/net/json_writer.h"

namespace {
struct FuzzRecord {
  std::string text;
  bool flag = false;
  std::int16_t small = 0;
  std::uint64_t large = 0;
  double real = 0;
  std::vector<FuzzRecord> children;
  std::map<std::string, std::string> headers;
  boost::json::value raw;
};
}  // namespace

template <>
struct nimbrel::net::JsonFields<FuzzRecord> {
  static constexpr auto fields = std::tuple{
      jsonField("text", &FuzzRecord::text),       jsonField("flag", &FuzzRecord::flag),
      jsonField("small", &FuzzRecord::small),     jsonField("large", &FuzzRecord::large),
      jsonField("real", &FuzzRecord::real),       jsonField("children", &FuzzRecord::children),
      jsonField("headers", &FuzzRecord::headers), jsonField("raw", &FuzzRecord::raw)};
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel::net;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The writer also meets bytes the parser would refuse.
  if (!parseJson(toJson(boost::json::value(text)), TrailingData::whitespaceOnly)) std::abort();
  for (auto mode : {TrailingData::whitespaceOnly, TrailingData::ignored}) {
    auto value = parseJson(text, mode, 1 << 20);
    if (!value) continue;
    if (!parseJson(toJson(*value), TrailingData::whitespaceOnly)) std::abort();
    FuzzRecord record;
    if (bindJson(*value, record) && !parseJson(toJson(record), TrailingData::whitespaceOnly)) {
      std::abort();
    }
  }
  return 0;
}

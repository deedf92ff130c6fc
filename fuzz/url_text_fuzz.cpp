// libFuzzer target for URL text. The input is two texts, split at its first
// line feed: a form value reads back what formEncode wrote whatever follows
// it, escaping unsafe bytes is idempotent, and a reference resolved against
// a base is a URL whose text reads back as itself and resolves to itself.
#include <boost/url/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nimbrel/net/url_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel::net;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const auto first = input.substr(0, cut);
  const auto second = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  // The first member of a name counts, whatever members follow it.
  auto query = formEncode(first) + '=' + formEncode(second) + '&' + std::string(input);
  if (formValue(query, first) != second) std::abort();

  auto escaped = escapeUnsafeURIBytes(input);
  if (escapeUnsafeURIBytes(escaped) != escaped) std::abort();

  if (auto target = resolveReference(first, second)) {
    auto reread = boost::urls::parse_uri(target->buffer());
    if (!reread || reread->has_authority() != target->has_authority() ||
        reread->encoded_path() != target->encoded_path()) {
      std::abort();
    }
    auto again = resolveReference(first, target->buffer());
    if (!again || again->buffer() != target->buffer()) std::abort();
  }
  return 0;
}

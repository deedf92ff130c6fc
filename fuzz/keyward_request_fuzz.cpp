// libFuzzer target for keyward's request decoding: any input is either
// refused as an invalid request or decodes to a request that keeps every
// rule, and the record of a valid one travels back through a response intact.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keyward/base64.h"
#include "keyward/protocol.h"
#include "keyward/uuid.h"

namespace {

bool keepsTheRules(const keyward::Request& request) {
  if (request.version != 1 || !keyward::isCanonicalUUID(request.accountID)) return false;
  if (request.operation != keyward::Operation::save) return !request.record.has_value();
  return request.record && !request.record->empty() &&
         request.record->size() <= keyward::kMaxRecordBytes;
}

// The response line a found "load" of this record would write, read back.
bool recordRoundTrips(const keyward::Bytes& record) {
  auto line = keyward::encodeResponse({.status = "ok", .record = record});
  std::string_view prefix = "{\"version\":1,\"status\":\"ok\",\"record\":\"";
  std::string_view suffix = "\"}\n";
  if (!line.starts_with(prefix) || !line.ends_with(suffix)) return false;
  auto text = std::string_view(line).substr(prefix.size());
  return keyward::decodeBase64(text.substr(0, text.size() - suffix.size())) == record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = keyward::decodeRequest({reinterpret_cast<const char*>(data), size});
  if (!request) {
    if (request.error() != keyward::HelperFailure::invalidRequest()) std::abort();
    return 0;
  }
  if (!keepsTheRules(*request)) std::abort();
  if (const auto& record = request->record; record && !recordRoundTrips(*record)) std::abort();
  return 0;
}

/*
 * Turns the bytes of a descriptor into a validated Request, and a Response into one line of JSON.
 * readRequest gathers the input up to a size cap and hands the whole of it to decodeRequest, which
 * parses it, checks the members' types and then their values. Every rejection gives the same
 * invalidRequest failure, so a caller cannot tell which check refused. encodeResponse builds its
 * JSON by hand and passes its strings through appendString. Nothing is kept between calls.
 */
#include "keyward/protocol.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>

#include "keyward/base64.h"
#include "keyward/uuid.h"

namespace keyward {
namespace {

std::optional<Operation> operationNamed(std::string_view name) {
  if (name == "load") {
    return Operation::load;
  }
  if (name == "save") {
    return Operation::save;
  }
  if (name == "remove") {
    return Operation::remove;
  }
  return std::nullopt;
}

// Bytes from 0x80 up are copied unchanged, so the result is valid JSON only when `text` is valid
// UTF-8.
void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Where plain char is signed, such bytes are negative and would pass for control characters in
    // the test below.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

Outcome<Request> decodeRequest(std::string_view text) {
  const auto invalid = std::unexpected(HelperFailure::invalidRequest());

  boost::json::parse_options options;
  options.max_depth = kMaxRequestDepth;
  boost::system::error_code error;
  boost::json::value root = boost::json::parse(text, error, {}, options);
  if (error || !root.is_object()) {
    return invalid;
  }
  const boost::json::object& object = root.get_object();

  const boost::json::value* version = object.if_contains("version");
  const boost::json::value* operation = object.if_contains("operation");
  const boost::json::value* accountID = object.if_contains("account_id");
  const boost::json::value* record = object.if_contains("record");
  // The null tests come first because the type tests dereference. A version written as 1.0 parses
  // as a double and is refused here.
  if (version == nullptr || !version->is_int64() || operation == nullptr ||
      !operation->is_string() || accountID == nullptr || !accountID->is_string()) {
    return invalid;
  }
  std::optional<Bytes> recordBytes;
  if (record != nullptr && !record->is_null()) {
    if (!record->is_string()) {
      return invalid;
    }
    recordBytes = decodeBase64(record->get_string());
    if (!recordBytes) {
      return invalid;
    }
  }

  if (version->get_int64() != 1) {
    return invalid;
  }
  if (!isCanonicalUUID(accountID->get_string())) {
    return invalid;
  }
  std::optional<Operation> named = operationNamed(operation->get_string());
  if (!named) {
    return invalid;
  }
  // A null record left recordBytes unset, so it fails for save but passes for load and remove.
  if (*named == Operation::save) {
    if (!recordBytes || recordBytes->empty() || recordBytes->size() > kMaxRecordBytes) {
      return invalid;
    }
  } else if (recordBytes) {
    return invalid;
  }

  return Request{1, *named, std::string(accountID->get_string()), std::move(recordBytes)};
}

Outcome<Request> readRequest(int fd) {
  std::string buffer;
  char chunk[kReadChunkBytes];
  for (;;) {
    // One byte past the limit is allowed in, so that excess can be told from an exact fit: with
    // 131072 bytes held, room is 1, and reading that byte trips the check below. Room never
    // reaches 0, which would make read return 0 and look like the end of input.
    std::size_t room = kMaxRequestBytes + 1 - buffer.size();
    ssize_t count = ::read(fd, chunk, std::min(sizeof chunk, room));
    if (count < 0) {
      if (errno == EINTR) {
        // A signal came before any data was transferred, so nothing is lost by reading again.
        continue;
      }
      return std::unexpected(HelperFailure::invalidRequest());
    }
    if (count == 0) {
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(count));
    if (buffer.size() > kMaxRequestBytes) {
      return std::unexpected(HelperFailure::invalidRequest());
    }
  }
  return decodeRequest(buffer);
}

std::string encodeResponse(const Response& response) {
  std::string out = "{\"version\":";
  out += std::to_string(response.version);
  out += ",\"status\":";
  appendString(out, response.status);
  if (response.record) {
    out += ",\"record\":";
    appendString(out, encodeBase64(*response.record));
  }
  if (response.errorCode) {
    out += ",\"error_code\":";
    appendString(out, *response.errorCode);
  }
  // Presence decides, not the value: a status of 0 is still written.
  if (response.osStatus) {
    out += ",\"os_status\":";
    out += std::to_string(*response.osStatus);
  }
  out += "}\n";
  return out;
}

}  // namespace keyward

/*
 * Turns text, numbers and boost::json trees into JSON at the end of out_. value() walks a tree
 * recursively and passes each leaf to the writer's token methods, which call prefix() to place
 * commas through the shared needComma_ flag. The append helpers emit bytes without touching that
 * flag, so prefix() has to run before them.
 */
#include "nimbrel/net/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "nimbrel/net/utf8.h"

namespace nimbrel::net {

namespace {

// Bytes that can be copied as they are: printable ASCII other than the ones
// JSON or embedding in HTML needs escaped.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check in appendString(). 0x7F
  // counts as plain, since JSON does not require it escaped.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// U+2028 and U+2029 end lines in JavaScript source.
bool isLineSeparator(const unsigned char* p) {
  // Reads three bytes, so the caller must first know that the sequence is three long.
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void JsonWriter::appendString(std::string_view text) {
  // Growing by doubling keeps appends amortised where reserve() would not.
  const std::size_t needed = out_.size() + text.size() + 2;
  // The estimate leaves out growth from escapes; the appends below enlarge the string further if
  // needed.
  if (needed > out_.capacity()) out_.reserve(std::max(needed, 2 * out_.capacity()));
  out_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Copy the longest run that needs no change in one append.
    const auto* run = p;
    while (p < end) {
      if (kPlain[*p]) {
        ++p;
        continue;
      }
      // An ASCII byte that is not plain ends the run and is escaped below.
      if (*p < 0x80) break;
      std::size_t length = utf8SequenceLength(p, end);
      if (length == 0 || (length == 3 && isLineSeparator(p))) break;
      p += length;
    }
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;

    if (*p < 0x80) {
      appendEscape(out_, *p);
      ++p;
    } else if (utf8SequenceLength(p, end) == 3) {
      // Length 3 here can only be a line separator: the scan above passes over every other
      // three-byte sequence.
      out_.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    } else {
      out_.append("\xEF\xBF\xBD");  // one U+FFFD per byte that starts no valid sequence
      // Stepping one byte rescans the rest of a broken sequence, so E2 82 before a quote gives two
      // U+FFFD and the quote is still escaped.
      ++p;
    }
  }
  out_.push_back('"');
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // A length of 0 marks an invalid or cut-off sequence. Empty text never gets here and counts as
    // valid.
    std::size_t length = *p < 0x80 ? 1 : utf8SequenceLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

void JsonWriter::appendSigned(std::int64_t number) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void JsonWriter::appendUnsigned(std::uint64_t number) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void JsonWriter::number(double number) {
  // Runs before the finite check because null needs its comma too.
  prefix();
  if (!std::isfinite(number)) {
    out_.append("null");
    return;
  }
  // Exponent form gives the fewest significant digits that read back exactly.
  // Plain notation is laid out from those digits rather than taken from
  // to_chars' fixed form, which prints large values' exact binary expansion
  // (999999999999999868928 instead of 999999999999999900000).
  char scientific[32];
  const char* end = std::to_chars(scientific, scientific + sizeof scientific, number,
                                  std::chars_format::scientific)
                        .ptr;
  const double magnitude = std::fabs(number);
  // Zero is below 1e-6 but belongs in plain notation, so it is excluded by name.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out_.append(scientific, static_cast<std::size_t>(end - scientific));
    return;
  }

  const char* p = scientific;
  char digits[20];
  std::size_t count = 0;
  if (*p == '-') out_.push_back(*p++);
  // Gathers the digits without the point: 1234.5 arrives as 1.2345e+03 and leaves "12345" with
  // count 5. The shortest form of a double has at most 17 digits.
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;
  // from_chars accepts a minus sign but rejects a plus.
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, end, exponent);

  if (exponent >= 0) {
    const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    // 1500 has digits "15" and exponent 3, so two zeros fill its four integer places; 1234.5 has
    // five digits for four places and is split by a point.
    if (count <= integerDigits) {
      out_.append(digits, count);
      out_.append(integerDigits - count, '0');
    } else {
      out_.append(digits, integerDigits);
      out_.push_back('.');
      out_.append(digits + integerDigits, count - integerDigits);
    }
  } else {
    out_.append("0.");
    // 0.00125 is 1.25e-03, so two zeros go between the point and "125".
    out_.append(static_cast<std::size_t>(-exponent - 1), '0');
    out_.append(digits, count);
  }
}

void JsonWriter::value(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      null();
      return;
    case boost::json::kind::bool_:
      boolean(value.get_bool());
      return;
    case boost::json::kind::int64:
      integer(value.get_int64());
      return;
    case boost::json::kind::uint64:
      integer(value.get_uint64());
      return;
    case boost::json::kind::double_:
      number(value.get_double());
      return;
    case boost::json::kind::string: {
      const auto& text = value.get_string();
      string(std::string_view(text.data(), text.size()));
      return;
    }
    case boost::json::kind::array:
      beginArray();
      for (const auto& element : value.get_array()) this->value(element);
      endArray();
      return;
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      // Sorting pointers leaves the const object untouched and copies no members. Names within an
      // object are unique, so an unstable sort still gives one fixed order.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      // string_view compares through char_traits<char>, which orders bytes as
      // unsigned values: the byte order of the names.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      beginObject();
      for (const auto* member : members) {
        key(std::string_view(member->key()));
        this->value(member->value());
      }
      endObject();
      return;
    }
  }
}

std::string toJson(const boost::json::value& value) {
  std::string out;
  JsonWriter writer(out);
  writer.value(value);
  return out;
}

}  // namespace nimbrel::net

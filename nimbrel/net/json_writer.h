// Writing compact JSON for the engine's answers. The escaping and the member
// order are part of the API: assembled objects sorted by name, records in
// declared order, < > & U+2028 U+2029 as \u escapes.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "nimbrel/net/json_reader.h"  // the field tables records share with reading

namespace nimbrel::net {

// Appends one compact JSON text to a string, token by token. The writer adds
// the commas and colons; the caller keeps beginX/endX balanced and puts a key
// before each member of an object. Members written one by one keep the order
// they are written in; value() sorts the members of the objects it writes.
class JsonWriter {
 public:
  // `out` must outlive the writer; what is already in it is kept.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject() {
    prefix();
    out_.push_back('{');
    needComma_ = false;
  }
  void endObject() {
    out_.push_back('}');
    needComma_ = true;
  }
  void beginArray() {
    prefix();
    out_.push_back('[');
    needComma_ = false;
  }
  void endArray() {
    out_.push_back(']');
    needComma_ = true;
  }
  void key(std::string_view name) {
    prefix();
    appendString(name);
    out_.push_back(':');
    needComma_ = false;
  }

  // Text is written as UTF-8; bytes that are not valid UTF-8 become U+FFFD.
  void string(std::string_view text) {
    prefix();
    appendString(text);
  }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void integer(T number) {
    prefix();
    if constexpr (std::is_signed_v<T>) {
      appendSigned(number);
    } else {
      appendUnsigned(number);
    }
  }
  // The shortest decimal that reads back to the same double: plain notation
  // for 1e-6 <= |x| < 1e21 (and 0), exponent notation otherwise (1e-07,
  // 1e+21). NaN and infinities have no JSON form and are written as null.
  void number(double number);
  void boolean(bool flag) {
    prefix();
    out_.append(flag ? "true" : "false");
  }
  void null() {
    prefix();
    out_.append("null");
  }
  // A parsed or assembled value; object members in ascending byte order of
  // their names, at every level.
  void value(const boost::json::value& value);

 private:
  void prefix() {
    if (needComma_) out_.push_back(',');
    needComma_ = true;
  }
  void appendString(std::string_view text);
  void appendSigned(std::int64_t number);
  void appendUnsigned(std::uint64_t number);

  std::string& out_;
  bool needComma_ = false;
};

// True when `text` is valid UTF-8, which the writer writes as it is.
[[nodiscard]] bool isValidUtf8(std::string_view text);

template <JsonRecord Record>
void writeRecord(JsonWriter& writer, const Record& record);

namespace json_detail {

template <class T>
bool isEmptyValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return value.is_null();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();  // strings, vectors, maps
  } else {
    static_assert(sizeof(T) == 0, "omitEmpty is not defined for this field type");
  }
}

template <class T>
void writeValue(JsonWriter& writer, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_integral_v<T>) {
    writer.integer(value);
  } else if constexpr (std::is_same_v<T, double>) {
    writer.number(value);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    writer.value(value);
  } else if constexpr (JsonRecord<T>) {
    writeRecord(writer, value);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    writer.beginObject();  // std::map's order is the byte order of the names
    for (const auto& [name, text] : value) {
      writer.key(name);
      writer.string(text);
    }
    writer.endObject();
  } else if constexpr (IsVector<T>::value) {
    writer.beginArray();
    for (const auto& element : value) writeValue<typename T::value_type>(writer, element);
    writer.endArray();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

}  // namespace json_detail

// Writes a record as an object with its fields in the order of its table,
// leaving out omitEmpty fields that hold their empty value.
template <JsonRecord Record>
void writeRecord(JsonWriter& writer, const Record& record) {
  writer.beginObject();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& member = record.*(field.member);
              if constexpr (std::remove_cvref_t<decltype(field)>::omitEmpty) {
                if (json_detail::isEmptyValue(member)) return;
              }
              writer.key(field.name);
              json_detail::writeValue(writer, member);
            }(),
            ...);
      },
      JsonFields<Record>::fields);
  writer.endObject();
}

[[nodiscard]] std::string toJson(const boost::json::value& value);

template <JsonRecord Record>
[[nodiscard]] std::string toJson(const Record& record) {
  std::string out;
  JsonWriter writer(out);
  writeRecord(writer, record);
  return out;
}

}  // namespace nimbrel::net

// Reading JSON: parsing text into one value under size and nesting limits, and
// binding parsed values to records through per-record field tables.
#pragma once

#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "nimbrel/net/ascii.h"
#include "nimbrel/net/failure.h"

namespace nimbrel::net {

// What may follow the one value in a text.
enum class TrailingData {
  whitespaceOnly,  // anything but JSON whitespace is an error (request bodies)
  ignored,         // the rest is not looked at (drive answers)
};

// Nesting beyond this is malformed. It bounds the parser's stack and the
// recursion of everything that walks a parsed value (binding, writing, freeing).
inline constexpr std::size_t kJsonMaxDepth = 64;

// What a parse may hold at once, parser and value together. Parsed JSON takes
// several times the memory of its text (a text of tiny objects nine to
// fifteen times); this is four times the largest text the engine parses (24
// MiB drive answers), so that accounts parsing at once stay within bounds.
inline constexpr std::size_t kJsonMaxParsedBytes = 96 * 1024 * 1024;

// Empty input, malformed JSON, invalid UTF-8 and (whitespaceOnly) trailing text
// are FailureKind::malformed; a value that would take more than
// kJsonMaxParsedBytes is tooLarge. The text is trusted to be bounded by the
// caller. The value keeps the memory it was parsed into, an arena that is
// freed whole once the value and the copies sharing it are gone: moving it
// into a value of other storage copies it, and like any value over an arena
// it belongs to one thread at a time.
[[nodiscard]] Result<boost::json::value> parseJson(std::string_view text, TrailingData trailing);
// As above, and a text longer than maxSize bytes is FailureKind::tooLarge.
[[nodiscard]] Result<boost::json::value> parseJson(std::string_view text, TrailingData trailing,
                                                   std::size_t maxSize);

// ---- Field tables ----------------------------------------------------------
//
// A record opts in by specialising JsonFields next to its definition:
//
//   template <> struct JsonFields<Entry> {
//     static constexpr auto fields = std::tuple{
//         jsonField("id", &Entry::ID),
//         jsonField("created", &Entry::Created, omitEmpty)};
//   };
//
// The same table drives reading (bindJson) and writing (writeRecord, in the
// order of the table). omitEmpty only affects writing.
template <class Record>
struct JsonFields;

struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

template <class Record, class Member, bool OmitWhenEmpty = false>
struct JsonField {
  static constexpr bool omitEmpty = OmitWhenEmpty;
  std::string_view name;
  Member Record::* member;
};

template <class Record, class Member>
constexpr JsonField<Record, Member> jsonField(std::string_view name, Member Record::* member) {
  return {name, member};
}
template <class Record, class Member>
constexpr JsonField<Record, Member, true> jsonField(std::string_view name, Member Record::* member,
                                                    OmitEmpty) {
  return {name, member};
}

template <class T>
concept JsonRecord = requires { JsonFields<T>::fields; };

namespace json_detail {

// A binding failure on its way up: the path grows as it leaves nested values.
struct BindError {
  std::string path;
  std::string_view what;
};
using BindResult = std::expected<void, BindError>;

[[nodiscard]] BindError nested(BindError inner, std::string_view step);
[[nodiscard]] Failure toFailure(const BindError& error);
[[nodiscard]] std::string elementStep(std::size_t index);
[[nodiscard]] std::string keyStep(std::string_view key);

// Integers as Boost.JSON holds them (int64, uint64 or double), checked to be
// integral and to fit T.
template <class T>
BindResult bindInteger(const boost::json::value& in, T& out) {
  using Limits = std::numeric_limits<T>;
  auto fromSigned = [&out](std::int64_t v) -> BindResult {
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<std::int64_t>(Limits::min()) ||
          v > static_cast<std::int64_t>(Limits::max())) {
        return std::unexpected(BindError{{}, "integer out of range"});
      }
    } else {
      if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max())) {
        return std::unexpected(BindError{{}, "integer out of range"});
      }
    }
    out = static_cast<T>(v);
    return {};
  };
  auto fromUnsigned = [&out](std::uint64_t v) -> BindResult {
    if (v > static_cast<std::uint64_t>(Limits::max())) {
      return std::unexpected(BindError{{}, "integer out of range"});
    }
    out = static_cast<T>(v);
    return {};
  };
  switch (in.kind()) {
    case boost::json::kind::int64:
      return fromSigned(in.get_int64());
    case boost::json::kind::uint64:
      return fromUnsigned(in.get_uint64());
    case boost::json::kind::double_: {
      // Integral doubles (1.0, 1e3) are accepted, as writers differ in how they
      // print whole numbers, but only up to 2^53: beyond it a double stands for
      // a range of integers (the parser turns -9223372036854775809 into -2^63),
      // and integers written as such arrive as int64 or uint64 anyway.
      constexpr double kExactLimit = 9007199254740992.0;
      double d = in.get_double();
      if (!(d >= -kExactLimit && d <= kExactLimit)) {
        return std::unexpected(BindError{{}, "integer out of range"});
      }
      auto whole = static_cast<std::int64_t>(d);
      if (static_cast<double>(whole) != d) {
        return std::unexpected(BindError{{}, "expected an integer"});
      }
      return fromSigned(whole);
    }
    default:
      return std::unexpected(BindError{{}, "expected an integer"});
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
BindResult bindValue(const boost::json::value& in, T& out);

template <JsonRecord Record>
BindResult bindRecord(const boost::json::value& in, Record& out);

template <class T>
BindResult bindValue(const boost::json::value& in, T& out) {
  // null leaves the field at its empty value, also when an earlier duplicate set it.
  if (in.is_null()) {
    out = T{};
    return {};
  }
  if constexpr (std::is_same_v<T, boost::json::value>) {
    out = in;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto* s = in.if_string();
    if (!s) return std::unexpected(BindError{{}, "expected a string"});
    out.assign(s->data(), s->size());
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto* b = in.if_bool();
    if (!b) return std::unexpected(BindError{{}, "expected a boolean"});
    out = *b;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return bindInteger(in, out);
  } else if constexpr (std::is_same_v<T, double>) {
    switch (in.kind()) {
      case boost::json::kind::double_:
        // The parser reads 1e400 as infinity, which no JSON writer can repeat.
        if (!std::isfinite(in.get_double())) {
          return std::unexpected(BindError{{}, "number out of range"});
        }
        out = in.get_double();
        return {};
      case boost::json::kind::int64:
        out = static_cast<double>(in.get_int64());
        return {};
      case boost::json::kind::uint64:
        out = static_cast<double>(in.get_uint64());
        return {};
      default:
        return std::unexpected(BindError{{}, "expected a number"});
    }
  } else if constexpr (JsonRecord<T>) {
    T fresh{};
    if (auto r = bindRecord(in, fresh); !r) return r;
    out = std::move(fresh);
    return {};
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    auto* object = in.if_object();
    if (!object) return std::unexpected(BindError{{}, "expected an object"});
    T fresh;
    for (const auto& member : *object) {
      std::string text;
      if (auto r = bindValue(member.value(), text); !r) {
        return std::unexpected(nested(std::move(r.error()), keyStep(member.key())));
      }
      fresh.insert_or_assign(std::string(member.key()), std::move(text));
    }
    out = std::move(fresh);
    return {};
  } else if constexpr (IsVector<T>::value) {
    auto* array = in.if_array();
    if (!array) return std::unexpected(BindError{{}, "expected an array"});
    T fresh;
    fresh.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      typename T::value_type element{};
      if (auto r = bindValue((*array)[i], element); !r) {
        return std::unexpected(nested(std::move(r.error()), elementStep(i)));
      }
      fresh.push_back(std::move(element));
    }
    out = std::move(fresh);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no JSON binding for this field type");
  }
}

template <JsonRecord Record>
BindResult bindRecord(const boost::json::value& in, Record& out) {
  if (in.is_null()) return {};
  auto* object = in.if_object();
  if (!object) return std::unexpected(BindError{{}, "expected an object"});

  constexpr auto& fields = JsonFields<Record>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  using Indices = std::make_index_sequence<count>;

  for (const auto& member : *object) {
    std::string_view key = member.key();
    std::size_t index = count;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(fields).name == key ? (index = I, true) : false) || ...);
    }(Indices{});
    if (index == count) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((equalsIgnoringCase(std::get<I>(fields).name, key) ? (index = I, true) : false) ||
               ...);
      }(Indices{});
    }
    if (index == count) continue;  // unknown members are ignored

    BindResult result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == index
                  ? (result = bindValue(member.value(), out.*(std::get<I>(fields).member)), true)
                  : false) ||
             ...);
    }(Indices{});
    if (!result) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((I == index ? (result = std::unexpected(
                                  nested(std::move(result.error()), std::get<I>(fields).name)),
                              true)
                           : false) ||
               ...);
      }(Indices{});
      return result;
    }
  }
  return {};
}

}  // namespace json_detail

// Binds a parsed value to a record. For each member of the object, in order,
// the field whose name matches exactly is chosen, else one whose name matches
// ignoring ASCII letter case; members matching no field are ignored and a later
// member overwrites what an earlier one set. A null value leaves the record
// untouched and a null member resets its field to the empty value. A value of
// the wrong JSON type, a non-integral number or one out of range for an integer
// field is FailureKind::malformed, with a detail naming the member (never its
// value). `out` may be partly written when binding fails.
//
// One gap: the parser keeps one member per exact name (the last value, at the
// first one's position), so {"a":1,"A":2,"a":3} binds field "a" to 2.
template <JsonRecord Record>
[[nodiscard]] Result<void> bindJson(const boost::json::value& value, Record& out) {
  if (auto r = json_detail::bindRecord(value, out); !r) {
    return std::unexpected(json_detail::toFailure(r.error()));
  }
  return {};
}

}  // namespace nimbrel::net

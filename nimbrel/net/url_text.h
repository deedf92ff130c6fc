// URL text as drives and users write it: form-encoded queries, and references
// holding bytes a URI may not hold, as servers and browsers produce them.
#pragma once

#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel::net {

// application/x-www-form-urlencoded: ASCII letters, digits and "-_.~" stay,
// a space becomes "+", every other byte "%XX" with upper-case hex digits.
[[nodiscard]] std::string formEncode(std::string_view value);

// "name=value&..." in the order the members come (a std::map gives them in
// ascending order of their names).
template <class Members>
[[nodiscard]] std::string formQuery(const Members& members) {
  std::string query;
  for (const auto& [name, value] : members) {
    if (!query.empty()) query += '&';
    query += formEncode(name);
    query += '=';
    query += formEncode(value);
  }
  return query;
}

// The first value of member `name` in a form-encoded query, decoded ("+" is
// a space); nothing when no member has that name. A member whose name or
// value holds a malformed escape is passed over, as if it were not there.
[[nodiscard]] std::optional<std::string> formValue(std::string_view query, std::string_view name);

// The reference with every byte after its scheme and authority that a URI
// may not hold written as "%XX": controls, space, non-ASCII bytes and
// "\"<>[\\]^`{|}". Browsers send such references the same way, so a server's
// href "/Show [2020]/E01.mkv" or a pasted "http://host/dav/sub dir/" is read
// as its author meant it. Escapes already present are kept as they are; a
// "%" that starts none is a literal one and becomes "%25".
[[nodiscard]] std::string escapeUnsafeURIBytes(std::string_view reference);

// The absolute URL `reference` (a redirect's Location, a relative link) leads
// to from `base` by standard reference resolution, its unsafe bytes escaped
// first. Nothing when either does not parse, or when `base`, or `reference`
// when it names a scheme or an authority, could not be fetched: no host, or
// a path after the host that does not begin with "/".
[[nodiscard]] std::optional<boost::urls::url> resolveReference(std::string_view base,
                                                               std::string_view reference);

}  // namespace nimbrel::net

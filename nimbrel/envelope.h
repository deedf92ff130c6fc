// How the engine's endpoints answer: compact JSON bodies with a line feed, the
// error envelope, the account envelope that every answer about an account
// goes through, and the refusals that end a request before its work (a body
// that does not decode, an account not connected).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrel/accounts.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/net/json_reader.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel {

class AccountRegistry;

inline constexpr std::size_t kMaxRequestBodyBytes = 1 << 20;

extern const providers::ErrorRef ErrAccountNotConnected;
extern const providers::ErrorRef ErrConnectionSuperseded;

// The answer a request gets in place of the one its endpoint set out to give:
// a status and the error of the envelope, and for a method that a POST
// endpoint refuses, the methods it allows.
struct Refusal {
  unsigned status = 0;
  providers::Failure failure;
  std::string_view allow = {};
};

// One compact JSON value and a line feed. Assembled objects are written with
// their members sorted by name.
void writeJSON(net::ResponseWriter& response, unsigned status, const boost::json::value& value);
// The same for a body already written by a JsonWriter (records in their
// declared order); the line feed is added here.
void writeJSONText(net::ResponseWriter& response, unsigned status, std::string json);

// The error envelope: X-Tessary-Error and {"code","error"} of the failure's Error.
void writeError(net::ResponseWriter& response, unsigned status, const providers::Failure& failure);
void writeRefusal(net::ResponseWriter& response, const Refusal& refusal);

namespace detail {
[[nodiscard]] std::expected<boost::json::value, Refusal> decodeValue(net::ServerRequest& request);
}  // namespace detail

// The record a POST's body binds to; refused with 405 (Allow: POST) for
// another method and 400 for a body that is not one JSON value of its shape,
// at most kMaxRequestBodyBytes.
template <net::JsonRecord Record>
[[nodiscard]] std::expected<Record, Refusal> decode(net::ServerRequest& request) {
  auto value = detail::decodeValue(request);
  if (!value) return std::unexpected(std::move(value.error()));
  Record record;
  if (!net::bindJson(*value, record))
    return std::unexpected(Refusal{400, providers::ErrInvalidRequest});
  return record;
}

// The account registered under the id; refused with 404
// "account_not_connected" when there is none. The id's form is not checked.
[[nodiscard]] std::expected<std::shared_ptr<account>, Refusal> getAccount(
    const AccountRegistry& registry, const std::string& accountID);

// An answer member's value: text, a flag, a count, an object of strings (in
// the map's order, which is the byte order of the names), or listing entries
// (records, their fields in declared order).
using MemberValue = std::variant<std::string, bool, std::uint64_t,
                                 std::map<std::string, std::string>, std::vector<providers::Entry>>;
// An answer's members by name; the map gives them in byte order of the names.
using Members = std::map<std::string, MemberValue>;

// The account envelope: the members with "credential" and
// "credential_revision" added, the revision raised when the provider's
// credential changed since the last report. A superseded account answers 409
// "connection_superseded" instead and leaves the state untouched.
//
// `held` is the account's mu when the answer was settled under it, in the
// account's order of work, and is let go before the answer goes out, so that
// no other request on the account waits on this client's socket. It is empty
// for answers that called no drive (a cached link, the credential) or whose
// wait for the account ended first. The credential is read under the state's
// mu alone either way: providers guard what Credential reads.
void writeAccountJSON(net::ResponseWriter& response, unsigned status, Members members, account& a,
                      AccountLock& held);

// The error envelope through writeAccountJSON, so it carries the credential
// members too; `held` as there.
void writeAccountError(net::ResponseWriter& response, unsigned status,
                       const providers::Failure& failure, account& a, AccountLock& held);

}  // namespace nimbrel

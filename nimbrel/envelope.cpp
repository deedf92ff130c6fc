#include "nimbrel/envelope.h"

#include <boost/json.hpp>
#include <utility>

#include "nimbrel/account_registry.h"
#include "nimbrel/net/json_writer.h"
#include "nimbrel/net/mutex.h"

namespace nimbrel {

const providers::ErrorRef ErrAccountNotConnected = std::make_shared<const providers::Error>(
    providers::Error{"account_not_connected", "请重新连接此网盘账号。"});
const providers::ErrorRef ErrConnectionSuperseded = std::make_shared<const providers::Error>(
    providers::Error{"connection_superseded", "此连接请求已取消。"});

namespace {

// An answer goes out in pieces of about this size.
constexpr std::size_t kPieceBytes = 64 * 1024;

void writeMember(net::JsonWriter& writer, const MemberValue& value) {
  // Members are written as record fields of the same types are.
  std::visit([&writer](const auto& member) { net::json_detail::writeValue(writer, member); },
             value);
}

// Writes the members as one object and a line feed, handing the text to
// `sink` in pieces of about kPieceBytes as it grows, so that the answer of a
// large folder is never held whole beside its entries. Stops when the sink
// refuses a piece.
template <class Sink>
void writeMembers(const Members& members, Sink&& sink) {
  std::string piece;
  net::JsonWriter writer(piece);
  bool taken = true;
  auto handOn = [&](bool last) {
    if (taken && (last || piece.size() >= kPieceBytes)) {
      taken = sink(std::string_view(piece));
      piece.clear();
    }
  };
  writer.beginObject();
  for (const auto& [name, value] : members) {
    writer.key(name);
    if (const auto* entries = std::get_if<std::vector<providers::Entry>>(&value)) {
      writer.beginArray();
      for (const auto& entry : *entries) {
        net::writeRecord(writer, entry);
        handOn(false);
      }
      writer.endArray();
    } else {
      writeMember(writer, value);
    }
  }
  writer.endObject();
  piece.push_back('\n');
  handOn(true);
}

// The members as an answer: in one write when they fit one piece, else
// streamed with their length, counted beforehand, declared.
void writeMembersAnswer(net::ResponseWriter& response, unsigned status, const Members& members) {
  std::string first;
  std::size_t pieces = 0;
  std::uint64_t length = 0;
  writeMembers(members, [&](std::string_view piece) {
    if (pieces++ == 0) first.assign(piece);
    length += piece.size();
    return true;
  });
  response.headers().set("Content-Type", "application/json; charset=utf-8");
  if (pieces == 1) {
    response.send(status, first);  // a client that has gone needs no answer
    return;
  }
  first = {};
  if (!response.beginStream(status, length)) return;
  writeMembers(members, [&](std::string_view piece) { return response.write(piece); });
}

// Adds the credential members, raising the revision when the credential
// changed; false for a superseded account, whose state stays as it was.
bool addCredential(Members& members, account& a) {
  auto& state = *a.credentialState;
  net::MutexLock guard(state.mu);
  if (state.generation != a.generation) return false;
  auto credential = a.provider->Credential();
  if (state.revision == 0 || credential != state.credential) {
    ++state.revision;
    state.credential = std::move(credential);
  }
  members["credential"] = state.credential;
  members["credential_revision"] = state.revision;
  return true;
}

}  // namespace

void writeJSONText(net::ResponseWriter& response, unsigned status, std::string json) {
  json.push_back('\n');
  response.headers().set("Content-Type", "application/json; charset=utf-8");
  response.send(status, json);  // a client that has gone needs no answer
}

void writeJSON(net::ResponseWriter& response, unsigned status, const boost::json::value& value) {
  writeJSONText(response, status, net::toJson(value));
}

void writeError(net::ResponseWriter& response, unsigned status, const providers::Failure& failure) {
  auto error = providers::SafeError(failure);
  response.headers().set("X-Tessary-Error", error->Code);
  writeJSON(response, status,
            boost::json::object{{"code", error->Code}, {"error", error->Message}});
}

void writeRefusal(net::ResponseWriter& response, const Refusal& refusal) {
  if (!refusal.allow.empty()) response.headers().set("Allow", refusal.allow);
  writeError(response, refusal.status, refusal.failure);
}

namespace detail {

std::expected<boost::json::value, Refusal> decodeValue(net::ServerRequest& request) {
  if (request.method() != "POST") {
    return std::unexpected(Refusal{405, providers::ErrInvalidRequest, "POST"});
  }
  auto body = request.readBody(kMaxRequestBodyBytes);
  auto parsed = body ? net::parseJson(*body, net::TrailingData::whitespaceOnly)
                     : net::Result<boost::json::value>(std::unexpected(body.error()));
  if (!parsed) return std::unexpected(Refusal{400, providers::ErrInvalidRequest});
  return std::move(*parsed);
}

}  // namespace detail

std::expected<std::shared_ptr<account>, Refusal> getAccount(const AccountRegistry& registry,
                                                            const std::string& accountID) {
  auto found = registry.find(accountID);
  if (!found) return std::unexpected(Refusal{404, ErrAccountNotConnected});
  return found;
}

void writeAccountJSON(net::ResponseWriter& response, unsigned status, Members members, account& a,
                      AccountLock& held) {
  bool current = addCredential(members, a);
  if (held) held.unlock();
  if (!current) {
    writeError(response, 409, ErrConnectionSuperseded);
    return;
  }
  writeMembersAnswer(response, status, members);
}

void writeAccountError(net::ResponseWriter& response, unsigned status,
                       const providers::Failure& failure, account& a, AccountLock& held) {
  auto error = providers::SafeError(failure);
  response.headers().set("X-Tessary-Error", error->Code);
  writeAccountJSON(response, status, {{"code", error->Code}, {"error", error->Message}}, a, held);
}

}  // namespace nimbrel

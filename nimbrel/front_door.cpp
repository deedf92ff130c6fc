#include "nimbrel/front_door.h"

#include <boost/json.hpp>
#include <exception>
#include <string_view>
#include <unordered_map>

#include "nimbrel/account_endpoints.h"
#include "nimbrel/asset.h"
#include "nimbrel/envelope.h"
#include "nimbrel/links.h"
#include "nimbrel/listing.h"
#include "nimbrel/server.h"
#include "nimbrel/traffic.h"

namespace nimbrel {

namespace {

const providers::ErrorRef ErrUnauthorized = std::make_shared<const providers::Error>(
    providers::Error{"unauthorized", "云盘连接验证失败。"});

// Equal length and equal bytes, compared over the whole length so the time
// taken says nothing about where a difference lies.
bool sameSecret(std::string_view presented, std::string_view expected) {
  // The loop indexes both views by one length, so this check must stay ahead of it.
  if (presented.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Bits once set stay set: 'a' against 'b' leaves 3, and equal bytes after it add 0.
    difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return difference == 0;
}

void health(net::ServerRequest& request, net::ResponseWriter& response) {
  if (request.method() != "GET") return writeError(response, 405, providers::ErrInvalidRequest);
  writeJSON(response, 200, boost::json::object{{"status", "ok"}, {"version", kVersion}});
}

using Endpoint = void (*)(server&, net::ServerRequest&, net::ResponseWriter&);

// Each path, and the parts of the record its endpoint works on.
const std::unordered_map<std::string_view, Endpoint>& routes() {
  using Request = net::ServerRequest;
  using Response = net::ResponseWriter;
  static const std::unordered_map<std::string_view, Endpoint> table = {
      {"/health", [](server&, Request& rq, Response& rs) { health(rq, rs); }},
      {"/v1/accounts/connect",
       [](server& s, Request& rq, Response& rs) {
         connect(s.registry, s.connectors, s.deadlines.connect, rq, rs);
       }},
      {"/v1/accounts/disconnect",
       [](server& s, Request& rq, Response& rs) { disconnect(s.registry, rq, rs); }},
      {"/v1/accounts/credential",
       [](server& s, Request& rq, Response& rs) { credential(s.registry, rq, rs); }},
      {"/v1/files/list",
       [](server& s, Request& rq, Response& rs) {
         list(s.registry, s.assets, s.deadlines.list, rq, rs);
       }},
      {"/v1/files/resolve",
       [](server& s, Request& rq, Response& rs) {
         resolve(s.registry, s.assets, s.baseURL, s.secret, s.deadlines.resolve, rq, rs);
       }},
      {"/v1/traffic", [](server& s, Request& rq, Response& rs) { traffic(s.traffic, rq, rs); }},
      {"/v1/asset", [](server& s, Request& rq,
                       Response& rs) { asset(s.registry, s.assets, s.traffic, rq, rs); }},
  };
  return table;
}

// The protective headers, then the bearer and Origin checks; false when a
// check failed and has been answered.
bool letIn(const server& s, net::ServerRequest& request, net::ResponseWriter& response) {
  response.headers().set("Cache-Control", "no-store");
  response.headers().set("X-Content-Type-Options", "nosniff");

  auto authorization = request.header("Authorization").value_or("");
  if (!sameSecret(authorization, "Bearer " + s.secret)) {
    writeError(response, 401, ErrUnauthorized);
    return false;
  }
  auto origin = request.header("Origin").value_or("");
  if (!origin.empty() && origin != s.baseURL) {
    writeError(response, 403, providers::ErrInvalidRequest);
    return false;
  }
  return true;
}

void frontDoor(server& s, net::ServerRequest& request, net::ResponseWriter& response) {
  if (!letIn(s, request, response)) return;
  auto route = routes().find(request.path());
  if (route == routes().end()) {
    response.headers().set("Content-Type", "text/plain; charset=utf-8");
    response.send(404, "404 page not found\n");
    return;
  }
  // The one place where an endpoint's exception becomes an answer; the
  // server beneath would only send a bare 500 or cut the body off. The
  // engine's own failures are values, and a library's exception is caught
  // at its call: what reaches here is a library an endpoint misused, or
  // memory it could not have, and it costs this request alone. Anywhere
  // else out of memory ends the process: the callbacks libcurl and expat run
  // are noexcept, since no exception may unwind through C, and so is the
  // server's bookkeeping of its connections.
  try {
    route->second(s, request, response);
  } catch (const std::exception&) {
    if (response.started()) {
      response.abort();
    } else {
      writeError(response, 500, providers::ErrProviderUnavailable);
    }
  }
}

}  // namespace

// The handler holds only a reference, so the server must outlive it.
net::Handler handler(server& s) {
  return [&s](net::ServerRequest& request, net::ResponseWriter& response) {
    frontDoor(s, request, response);
  };
}

net::Handler overflowHandler(const server& s) {
  return [&s](net::ServerRequest& request, net::ResponseWriter& response) {
    if (letIn(s, request, response)) writeError(response, 503, providers::ErrProviderUnavailable);
  };
}

}  // namespace nimbrel

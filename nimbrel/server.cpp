#include "nimbrel/server.h"

#include <boost/json.hpp>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "nimbrel/asset.h"
#include "nimbrel/listing.h"
#include "nimbrel/net/json_writer.h"

namespace nimbrel {

namespace {

using std::chrono::seconds;

const providers::ErrorRef ErrUnauthorized = std::make_shared<const providers::Error>(
    providers::Error{"unauthorized", "云盘连接验证失败。"});

// Equal length and equal bytes, compared over the whole length so the time
// taken says nothing about where a difference lies.
bool sameSecret(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return difference == 0;
}

using Endpoint = void (*)(server&, net::ServerRequest&, net::ResponseWriter&);

const std::unordered_map<std::string_view, Endpoint>& routes() {
  static const std::unordered_map<std::string_view, Endpoint> table = {
      {"/health", &health},
      {"/v1/accounts/connect", &connect},
      {"/v1/accounts/disconnect", &disconnect},
      {"/v1/accounts/credential", &credential},
      {"/v1/files/list", &list},
      {"/v1/files/resolve", &resolve},
      {"/v1/traffic", &traffic},
      {"/v1/asset", &asset},
  };
  return table;
}

void frontDoor(server& s, net::ServerRequest& request, net::ResponseWriter& response) {
  response.headers().set("Cache-Control", "no-store");
  response.headers().set("X-Content-Type-Options", "nosniff");

  auto authorization = request.header("Authorization").value_or("");
  if (!sameSecret(authorization, "Bearer " + s.secret)) {
    writeError(response, 401, ErrUnauthorized);
    return;
  }
  auto origin = request.header("Origin").value_or("");
  if (!origin.empty() && origin != s.baseURL) {
    writeError(response, 403, providers::ErrInvalidRequest);
    return;
  }
  auto route = routes().find(request.path());
  if (route == routes().end()) {
    response.headers().set("Content-Type", "text/plain; charset=utf-8");
    response.send(404, "404 page not found\n");
    return;
  }
  try {
    route->second(s, request, response);
  } catch (const std::exception&) {
    // Whatever an endpoint failed on, the client gets the envelope, or a
    // body cut off if the answer had started.
    if (response.started()) {
      response.abort();
    } else {
      writeError(response, 500, providers::ErrProviderUnavailable);
    }
  }
}

}  // namespace

net::CurlStreamTransportSettings assetTransportSettings(const Capacity& capacity) {
  return {
      .responseHeaderTimeout = seconds(30),
      // A stream may last as long as its player reads, but not for ever on
      // a drive that has stopped sending.
      .bodyStallTimeout = seconds(60),
      .connectTimeout = seconds(30),
      .tcpKeepAlive = seconds(30),
      .idleConnectionLifetime = seconds(60),
      .maxIdleConnections = capacity.idleUpstreams,
  };
}

server::server(std::string secret, net::CurlStreamTransportSettings assetSettings,
               std::size_t maxStreams)
    : secret(std::move(secret)),
      assetTransport(std::move(assetSettings)),
      assets(assetTransport, {.overallLimit = std::nullopt, .maxRedirects = 10}),
      streams(maxStreams) {}

std::unique_ptr<server> newServer(std::string secret, const Capacity& capacity) {
  return std::make_unique<server>(std::move(secret), assetTransportSettings(capacity),
                                  capacity.streams);
}

net::Handler handler(server& s) {
  return [&s](net::ServerRequest& request, net::ResponseWriter& response) {
    frontDoor(s, request, response);
  };
}

void health(server&, net::ServerRequest& request, net::ResponseWriter& response) {
  if (request.method() != "GET") {
    writeError(response, 405, providers::ErrInvalidRequest);
    return;
  }
  writeJSON(response, 200, boost::json::object{{"status", "ok"}, {"version", kVersion}});
}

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

namespace detail {

bool decodeValue(net::ResponseWriter& response, net::ServerRequest& request,
                 boost::json::value& value) {
  if (request.method() != "POST") {
    response.headers().set("Allow", "POST");
    writeError(response, 405, providers::ErrInvalidRequest);
    return false;
  }
  auto body = request.readBody(kMaxRequestBodyBytes);
  auto parsed = body ? net::parseJson(*body, net::TrailingData::whitespaceOnly)
                     : net::Result<boost::json::value>(std::unexpected(body.error()));
  if (!parsed) {
    writeError(response, 400, providers::ErrInvalidRequest);
    return false;
  }
  value = std::move(*parsed);
  return true;
}

}  // namespace detail

}  // namespace nimbrel

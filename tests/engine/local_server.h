// The engine's front door (or any handler) served on a loopback port inside
// the test process, and a client that calls it.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/front_door.h"
#include "nimbrel/net/curl_transport.h"
#include "nimbrel/net/http_server.h"
#include "nimbrel/server.h"

namespace nimbrel::test_support {

inline constexpr std::string_view kTestSecret = "0123456789abcdef-secret";

struct Answer {
  int status = 0;
  net::Headers headers;
  std::string body;

  // The body as JSON; null when it is not JSON.
  [[nodiscard]] boost::json::value json() const;
  // The error envelope's code, or "" for a body without one.
  [[nodiscard]] std::string code() const;
};

class LocalServer {
 public:
  explicit LocalServer(const std::function<net::Handler(const std::string& baseURL)>& makeHandler);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  [[nodiscard]] const std::string& baseURL() const { return baseURL_; }

  // Safe from many threads at once. Throws when no answer came.
  Answer call(std::string method, const std::string& target,
              const std::vector<net::Headers::Field>& headers, std::string body = "",
              const net::Context& ctx = net::Context::background());

 private:
  std::optional<net::TcpListener> listener_;
  std::string baseURL_;
  std::optional<net::HttpServer> http_;
  std::thread serving_;
  net::CurlTransport client_;
};

// A server record behind its front door, with the bearer the host would send.
class ServedEngine {
 public:
  // `prepare` may change the record (its connectors) before serving starts;
  // `assets` are the asset proxy's transport settings, `maxStreams` its cap.
  explicit ServedEngine(const std::function<void(server&)>& prepare = {},
                        net::CurlStreamTransportSettings assets = assetTransportSettings(),
                        std::size_t maxStreams = kFullCapacity.streams);

  [[nodiscard]] server& state() { return *state_; }
  [[nodiscard]] const std::string& baseURL() const { return http_.baseURL(); }

  // POST `path` with the bearer and `body`.
  Answer post(const std::string& path, const boost::json::value& body,
              const net::Context& ctx = net::Context::background());
  // Sends exactly the headers given, the bearer only when among them.
  Answer call(std::string method, const std::string& target,
              const std::vector<net::Headers::Field>& headers, std::string body = "");

 private:
  std::unique_ptr<server> state_;
  LocalServer http_;
};

[[nodiscard]] net::Headers::Field bearer();

}  // namespace nimbrel::test_support

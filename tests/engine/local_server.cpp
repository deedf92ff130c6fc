/*
 * Runs a handler on a loopback port in a background thread and calls it with an HTTP client, so
 * that tests cross a real socket. LocalServer binds first, builds the handler from the resulting
 * address, then serves until its destructor stops the thread. ServedEngine puts an engine record
 * behind it and adds the bearer to its posts.
 */
#include "tests/engine/local_server.h"

#include <stdexcept>

#include "nimbrel/net/json_reader.h"
#include "nimbrel/net/json_writer.h"

namespace nimbrel::test_support {

boost::json::value Answer::json() const {
  auto parsed = net::parseJson(body, net::TrailingData::whitespaceOnly);
  // A body that is the JSON value null gives the same result as one that does not parse.
  return parsed ? *parsed : boost::json::value();
}

std::string Answer::code() const {
  auto value = json();
  auto* object = value.if_object();
  if (!object || !object->contains("code")) return "";
  return std::string(object->at("code").as_string());
}

LocalServer::LocalServer(
    const std::function<net::Handler(const std::string& baseURL)>& makeHandler) {
  // Port 0 lets the system pick a free one, which is why the port is read back from the listener
  // below.
  auto listener = net::TcpListener::open("127.0.0.1", 0);
  if (!listener) throw std::runtime_error("no loopback port");
  listener_.emplace(std::move(*listener));
  baseURL_ = "http://127.0.0.1:" + std::to_string(listener_->port());
  http_.emplace(makeHandler(baseURL_));
  // Started last, because the thread uses both http_ and listener_.
  serving_ = std::thread([this] { (void)http_->serve(*listener_); });
}

LocalServer::~LocalServer() {
  // Has to come before the join: serve must return for the thread to end, and destroying a thread
  // not yet joined would terminate the program.
  http_->shutdown(net::Clock::now());
  serving_.join();
}

Answer LocalServer::call(std::string method, const std::string& target,
                         const std::vector<net::Headers::Field>& headers, std::string body,
                         const net::Context& ctx) {
  net::Request request;
  request.method = std::move(method);
  request.url = baseURL_ + target;
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  request.body = std::move(body);
  auto response = client_.roundTrip(ctx, request);
  // An error status such as 401 is still an answer and is returned; this throws when there is no
  // response at all.
  if (!response) throw std::runtime_error(response.error().detail);
  Answer answer{response->status, response->headers, {}};
  // Reads with a limit of 4 MiB (4 << 20 bytes). If the read fails, the body stays empty while
  // status and headers are kept.
  if (auto all = net::readPrefix(*response->body, 4 << 20)) answer.body = std::move(*all);
  return answer;
}

net::Headers::Field bearer() {
  return {"Authorization", "Bearer " + std::string(kTestSecret)};
}

ServedEngine::ServedEngine(const std::function<void(server&)>& prepare,
                           net::CurlStreamTransportSettings assets, std::size_t maxStreams)
    : state_(std::make_unique<server>(std::string(kTestSecret), std::move(assets), maxStreams)),
      http_([&](const std::string& baseURL) {
        // The address is known only once the port is bound. It is stored and `prepare` has run
        // before the handler is made, and so before the serving thread exists. state_ is declared
        // ahead of http_, so it is there for this callback and outlives the serving.
        state_->baseURL = baseURL;
        if (prepare) prepare(*state_);
        return handler(*state_);
      }) {}

Answer ServedEngine::post(const std::string& path, const boost::json::value& body,
                          const net::Context& ctx) {
  return http_.call("POST", path, {bearer()}, net::toJson(body), ctx);
}

Answer ServedEngine::call(std::string method, const std::string& target,
                          const std::vector<net::Headers::Field>& headers, std::string body) {
  return http_.call(std::move(method), target, headers, std::move(body));
}

}  // namespace nimbrel::test_support

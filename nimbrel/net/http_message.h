// Outbound HTTP messages: header lists, requests, and responses whose bodies
// the caller pulls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/net/failure.h"

namespace nimbrel::net {

// Header fields in the order they were added. Names compare without regard
// to letter case; a name may repeat.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);

  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
  [[nodiscard]] std::vector<std::string_view> values(std::string_view name) const;

  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The value of a well-formed Content-Length, nothing when it is absent or
// not a decimal count.
[[nodiscard]] std::optional<std::uint64_t> contentLength(const Headers& headers);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

// A response body, read in pieces. Reads honour the context the exchange was
// started with. Destroying or closing it ends the exchange: a body that is
// not read to the end is never left holding a connection.
class Body {
 public:
  virtual ~Body() = default;
  // Copies up to `size` bytes into `buffer`; 0 means the body has ended.
  [[nodiscard]] virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  virtual void close() = 0;

  // Takes a piece of the body; false refuses it and every later one.
  using Sink = std::function<bool(std::string_view piece)>;
  // Hands the rest of the body to `sink` piece by piece until it ends. A sink
  // that refuses a piece ends the relay with a network failure; the body
  // should then be closed. Reads through read() unless a body can hand over
  // bytes as they arrive, with no copy of its own.
  [[nodiscard]] virtual Result<void> relay(const Sink& sink);
};

// How a relay ends when its sink refuses a piece.
[[nodiscard]] inline Failure sinkRefused() {
  return {FailureKind::network, "the receiver stopped taking the body"};
}

// The body up to its end or its first `limit` bytes, whichever comes first;
// nothing past the limit is read.
[[nodiscard]] Result<std::string> readPrefix(Body& body, std::size_t limit);

struct Response {
  int status = 0;
  Headers headers;
  Request request;  // the request that produced this response (its URL is the hop's)
  std::unique_ptr<Body> body;
};

}  // namespace nimbrel::net

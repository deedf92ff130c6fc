// One request and its answer on a server connection: reading the head, the
// lazy body, and the framing of fixed and streamed answers.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/net/context.h"
#include "nimbrel/net/deadline_stream.h"
#include "nimbrel/net/failure.h"
#include "nimbrel/net/server_state.h"

namespace nimbrel::net::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// One request and its answer on a connection.
class ServerExchange {
 public:
  // closeUnread: the answer went out before the request was read whole, and
  // the client may still be sending it.
  enum class Next { keepAlive, close, closeUnread, peerClosed };

  struct Options {
    bool lastOnConnection = false;  // the answer says the connection closes
  };

  // `start` is when the request began: its head and whole-request time
  // limits run from there. `handler` answers the request.
  ServerExchange(ServerState& server, DeadlineStream& stream, beast::flat_buffer& buffer,
                 Clock::time_point start, const Handler& handler, Options options)
      : server_(server),
        stream_(stream),
        buffer_(buffer),
        start_(start),
        handler_(handler),
        options_(options),
        ctx_(server.context.withCancel()) {}

  Next run();

  // ServerRequest
  const http::request<http::buffer_body>& request() const { return parser_.get(); }
  unsigned version() const { return parser_.get().version(); }
  const Context& context() const { return ctx_; }
  Result<std::string> readBody(std::size_t limit);

  // ResponseWriter
  http::fields& headers() { return started() ? discarded_ : response_.base(); }
  bool send(unsigned status, std::string_view body);
  bool beginStream(unsigned status, std::optional<std::uint64_t> contentLength);
  bool write(std::string_view chunk);
  void abort();
  bool started() const { return state_ != State::unanswered && state_ != State::continued; }

 private:
  // What the client has been sent. Each step that writes to it moves to the
  // state its outcome leads to through moveTo(); canMove() is the one list of
  // the moves there are.
  enum class State {
    unanswered,  // nothing yet; the handler may still edit the head
    continued,   // 100 Continue, and nothing of the answer yet
    answered,    // the whole answer, or a stream ended in good order
    streaming,   // the head of a stream; the handler writes its body
    broken,      // an answer that could not be completed: the connection closes
  };
  // How a streamed body is delimited on the wire, settled with its head.
  enum class Framing {
    none,     // no body goes out: a HEAD request, a 204 or a 304
    length,   // the declared length, exactly
    chunked,  // chunks, then the last chunk
    close,    // the end of the connection
  };

  void moveTo(State next);
  static bool canMove(State from, State to);
  bool isHead() const { return parser_.get().method() == http::verb::head; }
  bool continueExpected() const;
  // Reads until the buffer holds a whole request head, or fails as the
  // parser would: header_limit, end_of_stream, partial_message, a timeout.
  beast::error_code bufferWholeHead();
  Next refuse(const beast::error_code& ec);
  // Whether the head breaks a rule that keeps the framing unambiguous.
  bool ambiguous() const;
  Next sendRefusal(http::status status);
  // Sets the status, version and Connection field; `reusable` is false when
  // the framing needs the connection closed.
  void prepareHead(unsigned status, bool reusable);
  void finishResponse();
  bool drainBody();
  Failure bodyFailure(const beast::error_code& ec) const;

  ServerState& server_;
  DeadlineStream& stream_;
  beast::flat_buffer& buffer_;
  const Clock::time_point start_;
  const Handler& handler_;
  const Options options_;
  http::request_parser<http::buffer_body> parser_;
  Context ctx_;
  // The request body could not be read to its end; whatever the answer, the
  // connection then closes. It may happen at any point of the answer.
  bool bodyLost_ = false;

  State state_ = State::unanswered;
  http::response<http::buffer_body> response_;
  http::fields discarded_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  Framing framing_ = Framing::none;
  std::uint64_t declared_ = 0;  // with Framing::length
  std::uint64_t written_ = 0;
};

}  // namespace nimbrel::net::detail

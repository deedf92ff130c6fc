// The engine's HTTP/1.1 server: one thread per connection, blocking I/O with
// deadlines, request bodies read only when a handler asks, graceful shutdown.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/net/context.h"
#include "nimbrel/net/failure.h"
#include "nimbrel/net/tcp_listener.h"

namespace nimbrel::net {

namespace detail {
class ServerExchange;
struct ServerState;
}  // namespace detail

struct HttpServerSettings {
  // From the start of a request to the end of its head. A new connection's
  // first request starts when the connection is accepted, so a client that
  // connects and sends nothing is dropped after this time too.
  Clock::duration headerTimeout = std::chrono::seconds(5);
  // From the start of a request to the end of its body.
  Clock::duration requestTimeout = std::chrono::seconds(15);
  // How long a kept-alive connection may wait for the first byte of its next
  // request.
  Clock::duration idleTimeout = std::chrono::seconds(60);
  // How long an answer may wait for the client to take any of its bytes
  // before the connection is dropped, except while a handler streams (a
  // paused player is backpressure): a client that pipelines requests and
  // never reads its answers would otherwise hold its connection for ever.
  Clock::duration answerStallTimeout = std::chrono::seconds(60);
  // The whole request head: request line, header fields and the empty line
  // that ends them. Larger heads get 431. Also the most a connection buffers
  // of what it has read and not yet parsed (a chunk-size line or a trailer).
  std::uint32_t maxHeaderBytes = 16384;
  // Connections served at once. A new client beyond this takes the place of
  // the connection that has waited longest for its next request since its
  // last answer; a connection that has had no answer yet keeps its place.
  // When none can give way, the new client is answered at once by the
  // overflow handler and its connection closed.
  std::size_t maxConnections = 512;
  // Connections past maxConnections being answered at once; more clients
  // wait in the system's listen queue until one of these has closed, which
  // takes as long as the client needs to send its request head.
  std::size_t maxOverflowAnswers = 16;
};

// The longest header field value an answer can carry.
inline constexpr std::size_t kMaxFieldValueBytes = 65533;

// One request as a handler sees it. Lives for the handler call only; every
// view it returns lives as long as it does.
class ServerRequest {
 public:
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  // The method as sent ("GET", "POST", ...); case is kept.
  [[nodiscard]] std::string_view method() const;
  // The request target as sent, query included; nothing is decoded.
  [[nodiscard]] std::string_view target() const;
  // The target up to its first '?'. An absolute-form target
  // ("http://host:port/health", as sent to proxies) stands for its path.
  [[nodiscard]] std::string_view path() const;
  // The target after its first '?', empty when there is none.
  [[nodiscard]] std::string_view query() const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1 (the parser refuses other versions with 400).
  [[nodiscard]] unsigned version() const;
  // The first value of the named field (names match in any case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  [[nodiscard]] const boost::beast::http::fields& headers() const;

  // Cancelled when the client hangs up while the handler runs (seen without
  // reading request bytes; a client that only half-closes its side reads as
  // gone too) or when the server's shutdown deadline passes. It has no
  // deadline of its own: handlers derive the ones they need. A hang-up does
  // not stop readBody() from reading the bytes the client sent before it.
  [[nodiscard]] const Context& context() const;

  // Reads what remains of the body, at most `limit` bytes. Nothing is read
  // from the socket until this is called, and `Expect: 100-continue` is
  // answered only here. A body longer than `limit` is tooLarge (a declared
  // length over the limit is refused before any byte is read). The time limit
  // is the server's whole-request timeout (timeout); a client that goes away
  // is network, a broken chunked framing malformed. After a failure the
  // connection closes once the response is written. A second call after a
  // success returns an empty string.
  [[nodiscard]] Result<std::string> readBody(std::size_t limit);

 private:
  friend class detail::ServerExchange;
  explicit ServerRequest(detail::ServerExchange& exchange) : exchange_(exchange) {}
  detail::ServerExchange& exchange_;
};

// The answer to one request. Exactly one of send() or beginStream() starts
// it; whatever comes second is refused (returns false) and sends nothing.
//
// If the handler returns without starting an answer (or throws before it),
// the server sends 500 with an empty body. If it throws after starting a
// stream, aborts it, or writes fewer bytes than it declared, the connection
// is closed so the client sees a cut-off body rather than a short one.
//
// Statuses 204 and 304 carry no body: their writes are dropped. A status
// outside 200..599 is sent as 500. For HEAD requests only the head is sent,
// with the framing the body would have had. The server sets Content-Length,
// Transfer-Encoding and Connection itself; a handler that sets
// `Connection: close` gets the connection closed after the answer.
class ResponseWriter {
 public:
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Editable until the answer starts; edits after that go nowhere.
  [[nodiscard]] boost::beast::http::fields& headers();

  // A complete answer with Content-Length. False when it could not be written
  // (the client is gone) or an answer had already started.
  bool send(unsigned status, std::string_view body);

  // Sends the head of a streamed answer: with Content-Length when the length
  // is known, chunked otherwise (HTTP/1.0 clients get a body ended by closing
  // the connection). False as for send().
  bool beginStream(unsigned status, std::optional<std::uint64_t> contentLength);

  // Sends one piece of a streamed body at once, with no time limit (a slow
  // client is backpressure). False once the client is gone, the request's
  // context is cancelled, or the piece would pass the declared length; the
  // handler should stop writing then.
  bool write(std::string_view chunk);

  // Ends a streamed body that cannot be completed (its source failed): no
  // closing chunk is sent and the connection closes, so the client sees the
  // body cut off, never a shorter body that looks whole. Does nothing before
  // the answer has started.
  void abort();

  // Whether send() or beginStream() has been called.
  [[nodiscard]] bool started() const;

 private:
  friend class detail::ServerExchange;
  explicit ResponseWriter(detail::ServerExchange& exchange) : exchange_(exchange) {}
  detail::ServerExchange& exchange_;
};

// Called on the connection's own thread, for one request at a time per
// connection and for many connections at once. It must honour the request's
// context, or shutdown cannot finish.
using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

// Serves keep-alive and pipelined HTTP/1.1 (and 1.0) connections. Malformed
// requests get 400 and oversized heads 431, then the connection closes. So do
// requests whose framing a proxy in front could read otherwise: a
// Transfer-Encoding that does not end in chunked (or any in HTTP/1.0), and an
// HTTP/1.1 request without exactly one Host field. A
// body the handler left unread is drained when it has a declared length of at
// most 64 KiB; otherwise the connection closes after the answer.
//
// The server owns its threads and joins them: one per connection, one
// watching busy connections for clients that hang up.
class HttpServer {
 public:
  // `overflow` answers the one request read from a connection past the cap,
  // which then closes; without one such a request gets 503 and an empty body.
  explicit HttpServer(Handler handler, HttpServerSettings settings = {}, Handler overflow = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Cuts whatever still runs (as shutdown(now)) and joins every thread.
  // serve() must have returned first.
  ~HttpServer();

  // Accepts connections until shutdown() is called, then closes the listener
  // and returns success; returns the failure if the listener fails. Call once;
  // after shutdown() it returns at once. Connections it started may still be
  // finishing when it returns: shutdown() waits for them.
  [[nodiscard]] Result<void> serve(TcpListener& listener);

  // Serves one connection already accepted (or one end of a socket pair) on
  // the calling thread until it ends, as serve() would on a thread of its
  // own; the descriptor is owned from here on. For tests and fuzzing that
  // bring their own peer. Fails only when the server cannot start its
  // hang-up monitor.
  [[nodiscard]] Result<void> serveConnection(int fd);

  // Stops accepting at once, closes idle connections at once, lets requests
  // in flight finish until `deadline`, then cancels their contexts and shuts
  // their sockets; returns true once every connection thread has been joined.
  // With `giveUp`, returns false at that time if a thread still runs (a
  // handler that ignores its context); the destructor then waits for it, so
  // a process that must end by then exits without destroying the server. A
  // connection that finishes a request after shutdown began closes instead of
  // waiting for another. Safe from any thread and more than once (each call
  // waits; an earlier deadline cuts earlier).
  bool shutdown(Clock::time_point deadline, std::optional<Clock::time_point> giveUp = std::nullopt);

 private:
  std::unique_ptr<detail::ServerState> state_;
};

}  // namespace nimbrel::net

// A scripted HTTP/1.1 server on loopback, plain or TLS, for tests of outbound
// clients. It answers from routes or a handler, records every request it got,
// and misbehaves on cue: delays, resets, stalls.
//
// Contract: the port is bound and accepting before the constructor returns;
// each connection is served on its own thread; the destructor stops
// everything, wakes every delay and stall, and joins every thread. Requests
// that no route or handler answers, requests that do not parse, and handlers
// that throw are "problems", and a strict server fails the running test with
// them when it is destroyed.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "nimbrel/net/wake_pipe.h"
#include "tests/support/unique_fd.h"

namespace nimbrel::test_support {

class ServerConnection;

using Header = std::pair<std::string, std::string>;

struct RecordedRequest {
  std::string method;
  std::string target;           // as sent: path and query
  std::vector<Header> headers;  // as sent: order, duplicates and name case kept
  std::string body;
  std::uint64_t connection = 0;  // which accepted connection carried it, from 1

  [[nodiscard]] std::string_view path() const;  // the target up to '?'
  // The first value of `name` (any letter case), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> headerValues(std::string_view name) const;
};

// Generated bodies repeat a printable pattern with a prime period, so a body
// shifted by any power-of-two amount never compares equal to the original.
[[nodiscard]] char generatedByte(std::uint64_t offset);
[[nodiscard]] std::string generatedBytes(std::uint64_t offset, std::size_t size);

// What to answer one request with. Copyable: a route hands each request a copy.
class Reply {
 public:
  enum class Framing { contentLength, chunked, untilClose };

  explicit Reply(unsigned status = 200) : status_(status) {}
  [[nodiscard]] static Reply redirect(unsigned status, std::string location);

  // Appended in order; a name may repeat. Framing headers (Content-Length,
  // Transfer-Encoding) are the server's, so do not set them here.
  Reply& header(std::string name, std::string value);
  Reply& body(std::string text);
  // `size` bytes of the generated pattern from `offset` on (the bytes
  // generatedBytes(offset, size) gives), made on the fly in constant memory.
  Reply& generatedBody(std::uint64_t size, std::uint64_t offset = 0);
  Reply& framing(Framing framing);
  // The body goes out in writes (and chunks) of at most this many bytes
  // (clamped to 1 B .. 1 MiB; 256 KiB by default).
  Reply& pieceSize(std::size_t bytes);
  Reply& delayHead(std::chrono::milliseconds delay);
  Reply& delayPieces(std::chrono::milliseconds delay);  // between body pieces
  // Closes the connection with a TCP reset instead of answering, or once the
  // peer has acknowledged `bodyBytes` bytes of the body.
  Reply& resetBeforeHead();
  Reply& resetAfter(std::uint64_t bodyBytes);
  // Closes the connection in good order once `bodyBytes` bytes of the body
  // are out, short of its length or its closing chunk: a body that ends
  // early without an error on the wire.
  Reply& closeAfter(std::uint64_t bodyBytes);
  // Holds the answer, before the head or after `bodyBytes` bytes of the body,
  // until releaseStalls(), the peer hangs up or the server is destroyed. A
  // released stall carries on with the rest of the answer.
  Reply& stallBeforeHead();
  Reply& stallAfter(std::uint64_t bodyBytes);
  // Sends "Connection: close" and closes after this answer.
  Reply& closeConnection();
  // Writes `bytes` once the answer is complete, `delay` later, outside any
  // framing: a HEAD or a 304 answered with a body, or bytes past the
  // Content-Length. The connection then stays open for the next request.
  Reply& afterAnswer(std::string bytes, std::chrono::milliseconds delay = {});

 private:
  friend class FakeHttpServer;
  [[nodiscard]] std::uint64_t bodySize() const;

  unsigned status_;
  std::vector<Header> headers_;
  std::string text_;
  std::optional<std::uint64_t> generatedSize_;
  std::uint64_t generatedOffset_ = 0;
  Framing framing_ = Framing::contentLength;
  std::size_t pieceSize_ = 256 * 1024;
  std::chrono::milliseconds headDelay_{0};
  std::chrono::milliseconds pieceDelay_{0};
  bool resetBeforeHead_ = false;
  std::optional<std::uint64_t> resetAt_;
  std::optional<std::uint64_t> closeAt_;
  bool stallBeforeHead_ = false;
  std::optional<std::uint64_t> stallAt_;
  bool close_ = false;
  std::string afterAnswer_;
  std::chrono::milliseconds afterAnswerDelay_{0};
};

class FakeHttpServer {
 public:
  struct Options {
    bool tls = false;
    // Names the TLS certificate covers besides "localhost" and 127.0.0.1, for
    // clients that map them to loopback (CURLOPT_RESOLVE).
    std::vector<std::string> extraHostNames;
    std::size_t requestBodyLimit = 64 * 1024 * 1024;
    bool strict = true;
  };
  // Runs on the connection's thread, possibly on several at once.
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeHttpServer() : FakeHttpServer(Options{}) {}
  // Throws std::runtime_error when the socket or the TLS setup fails.
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http(s)://HOST:PORT/PATH". A host other than 127.0.0.1 or localhost has
  // to be mapped to 127.0.0.1 by the client, e.g. with resolveEntry().
  [[nodiscard]] std::string url(std::string_view path = "/",
                                std::string_view host = "127.0.0.1") const;
  // "HOST:PORT:127.0.0.1", a CURLOPT_RESOLVE entry that sends HOST here.
  [[nodiscard]] std::string resolveEntry(std::string_view host) const;
  // The PEM certificate a TLS server presents (empty for plain), for clients
  // that choose to trust it.
  [[nodiscard]] const std::string& certificatePem() const { return certificatePem_; }

  // Answers METHOD PATH. A path with '?' must equal the whole target; one
  // without matches any query. A later route for the same pair replaces it.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  // Answers whatever no route matches (such requests are then no problem).
  void otherwise(Handler handler);

  // Lets the stalls in progress now carry on; later stalls still stall.
  void releaseStalls();
  // Lets the stalls in progress carry on, and every later one at once: for
  // a test's end, when nothing may be left waiting on this server.
  void stopStalling();

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t requestCount() const;
  [[nodiscard]] std::uint64_t connectionsAccepted() const;
  [[nodiscard]] std::uint64_t connectionsClosed() const;
  // Body bytes written, those sent after an answer's end included.
  [[nodiscard]] std::uint64_t bodyBytesSent() const { return bodyBytesSent_.load(); }
  // The most answers that were being written at one time, on as many
  // connections: how many a client had in flight at once.
  [[nodiscard]] std::size_t mostAnswersAtOnce() const;
  [[nodiscard]] std::vector<std::string> problems() const;

  // Each waits until its count reaches at least `count`; false when `bound`
  // passed first.
  [[nodiscard]] bool waitForRequests(std::size_t count,
                                     std::chrono::milliseconds bound = kDefaultBound);
  // Answers held at a stall point right now.
  [[nodiscard]] bool waitForStalled(std::size_t count,
                                    std::chrono::milliseconds bound = kDefaultBound);
  [[nodiscard]] bool waitForClosedConnections(std::uint64_t count,
                                              std::chrono::milliseconds bound = kDefaultBound);
  // Waits until no answer is being written, then counts mostAnswersAtOnce
  // afresh: for a client's next exchanges apart from its last.
  [[nodiscard]] bool settleAnswers(std::chrono::milliseconds bound = kDefaultBound);

  static constexpr std::chrono::milliseconds kDefaultBound{10'000};

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  void acceptLoop();
  void reapWorkers();
  void serve(int fd, std::uint64_t ordinal);
  Reply answer(const RecordedRequest& request);
  // `ending` runs as the answer ends, before the write that lets the client
  // see its end (the last bytes, or a reset), which the client could follow
  // with a request at once.
  bool send(ServerConnection& conn, const Reply& reply, bool headRequest, bool keepAlive,
            const std::function<void()>& ending);
  bool sendBody(ServerConnection& conn, const Reply& reply, bool chunked,
                const std::function<void()>& ending);
  bool stall(ServerConnection& conn);
  void addProblem(std::string problem);
  template <class Predicate>
  bool waitUntil(std::chrono::milliseconds bound, Predicate ready);

  const Options options_;
  std::string certificatePem_;
  std::unique_ptr<SSL_CTX, SslCtxFree> tls_;
  UniqueFd listener_;
  net::WakePipe stop_;  // readable once the server stops
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;  // guards the members below; a leaf lock
  std::condition_variable changed_;
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> problems_;
  std::size_t stalled_ = 0;
  // Connections writing an answer now. One whose client has left is not
  // counted at once: its thread may not have noticed yet.
  std::vector<const ServerConnection*> answering_;
  std::size_t mostAnswering_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t closed_ = 0;

  std::atomic<std::uint64_t> bodyBytesSent_{0};
  std::atomic<std::uint64_t> releaseGeneration_{0};
  std::atomic<bool> stallsStopped_{false};

  std::list<Worker> workers_;  // only the accept thread touches it, then the destructor
  std::thread acceptor_;       // last: starts once everything above exists
};

}  // namespace nimbrel::test_support

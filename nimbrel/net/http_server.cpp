#include "nimbrel/net/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "nimbrel/net/deadline_stream.h"

namespace nimbrel::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// A body left unread is drained up to this size to keep the connection; a
// larger one costs more than a new connection does.
constexpr std::uint64_t kDrainLimit = 64 * 1024;
// Before closing, the server reads (and drops) what the client may still be
// sending for a moment, so the close does not turn into a reset that destroys
// the answer the client has not read yet.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 64 * 1024;

#ifdef POLLRDHUP
// The peer's end of stream, reported whatever request bytes are still queued.
constexpr short kHangupEvents = POLLRDHUP;
#else
// No such event: readable is peeked at to tell end of stream from data.
constexpr short kHangupEvents = POLLIN;
#endif

Failure systemFailure(const char* call, int error) {
  return {FailureKind::network, std::string(call) + ": " + std::strerror(error)};
}

bool setNonBlockingCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// A self-pipe that wakes a thread blocked in poll().
class WakePipe {
 public:
  WakePipe() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    readFd_ = fds[0];
    writeFd_ = fds[1];
    if (!setNonBlockingCloseOnExec(readFd_) || !setNonBlockingCloseOnExec(writeFd_)) closeAll();
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe() { closeAll(); }

  [[nodiscard]] bool valid() const { return readFd_ >= 0; }
  [[nodiscard]] int readFd() const { return readFd_; }
  void notify() {
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    char byte = 1;
    [[maybe_unused]] auto written = ::write(writeFd_, &byte, 1);
  }
  void drain() {
    char sink[64];
    while (::read(readFd_, sink, sizeof sink) > 0) {
    }
  }

 private:
  void closeAll() {
    if (readFd_ >= 0) ::close(std::exchange(readFd_, -1));
    if (writeFd_ >= 0) ::close(std::exchange(writeFd_, -1));
  }
  int readFd_ = -1;
  int writeFd_ = -1;
};

// Cancels a request's context when its client hangs up while the handler
// runs, without reading request bytes (pipelined requests may be queued).
// One thread serves the whole server: a poll set over the busy sockets plus a
// wake-up pipe costs one thread however many requests run, where a watcher per
// request would double the threads of a busy server; registering is a map
// insert and a one-byte write.
class HangupMonitor {
 public:
  // Watches `fd` while it lives. The descriptor must stay open until then.
  class Watch {
   public:
    Watch(HangupMonitor& monitor, int fd, Context ctx) : monitor_(monitor) {
      id_ = monitor_.add(fd, std::move(ctx));
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { monitor_.remove(id_); }

   private:
    HangupMonitor& monitor_;
    std::uint64_t id_ = 0;
  };

  HangupMonitor() = default;
  HangupMonitor(const HangupMonitor&) = delete;
  HangupMonitor& operator=(const HangupMonitor&) = delete;
  ~HangupMonitor() { stop(); }

  Result<void> start() {
    if (!wake_.valid()) return std::unexpected(Failure{FailureKind::network, "no wake-up pipe"});
    std::lock_guard<std::mutex> guard(mu_);
    if (thread_.joinable()) return {};
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      return std::unexpected(Failure{FailureKind::network, error.what()});
    }
    return {};
  }

  void stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> guard(mu_);
      stopping_ = true;
      thread = std::move(thread_);
    }
    wake_.notify();
    if (thread.joinable()) thread.join();
  }

 private:
  struct Entry {
    int fd;
    Context ctx;
    bool quiet = false;  // reported, or (without an end-of-stream event) data is queued
  };

  std::uint64_t add(int fd, Context ctx) {
    std::uint64_t id;
    {
      std::lock_guard<std::mutex> guard(mu_);
      id = nextId_++;
      entries_.emplace(id, Entry{fd, std::move(ctx)});
    }
    wake_.notify();
    return id;
  }

  void remove(std::uint64_t id) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      entries_.erase(id);
    }
    // Not needed for correctness (events of removed entries are ignored), but
    // it keeps a socket the connection closes soon out of the poll set.
    wake_.notify();
  }

  void run() {
    std::vector<pollfd> polled;
    std::vector<std::uint64_t> ids;
    std::vector<Context> gone;
    for (;;) {
      polled.assign(1, pollfd{wake_.readFd(), POLLIN, 0});
      ids.clear();
      {
        std::lock_guard<std::mutex> guard(mu_);
        if (stopping_) return;
        for (auto& [id, entry] : entries_) {
          if (entry.quiet) continue;
          polled.push_back(pollfd{entry.fd, kHangupEvents, 0});
          ids.push_back(id);
        }
      }
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno != EINTR) ::poll(nullptr, 0, 10);  // out of memory: try again shortly
        continue;
      }
      if (polled[0].revents != 0) wake_.drain();
      {
        // An id still registered means its descriptor has stayed open since
        // it was put in the poll set, so its events are about that socket.
        std::lock_guard<std::mutex> guard(mu_);
        for (std::size_t i = 1; i < polled.size(); ++i) {
          if (polled[i].revents == 0) continue;
          auto it = entries_.find(ids[i - 1]);
          if (it == entries_.end() || it->second.quiet) continue;
          if (hungUp(it->second, polled[i].revents)) {
            it->second.quiet = true;
            gone.push_back(it->second.ctx);
          }
        }
      }
      // Cancel callbacks run outside the lock: they may be anything quick.
      for (auto& ctx : gone) ctx.cancel();
      gone.clear();
    }
  }

  static bool hungUp(Entry& entry, short revents) {
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
#ifdef POLLRDHUP
    (void)entry;
    return (revents & POLLRDHUP) != 0;
#else
    if (!(revents & POLLIN)) return false;
    char byte;
    auto n = ::recv(entry.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) {
      // A pipelined request is queued; a hang-up behind it shows only when
      // the connection reads on.
      entry.quiet = true;
      return false;
    }
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
#endif
  }

  WakePipe wake_;
  std::mutex mu_;  // guards the members below; a leaf: nothing is locked or cancelled under it
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

namespace detail {

struct Connection {
  explicit Connection(int fd) : stream(fd) {}
  DeadlineStream stream;  // closed under ServerState::mu so shutdown() never meets a reused fd
  std::thread thread;
  bool idle = true;       // guarded by ServerState::mu
  bool finished = false;  // guarded by ServerState::mu
};

struct ServerState {
  ServerState(Handler h, HttpServerSettings s) : handler(std::move(h)), settings(s) {}

  void runConnection(Connection& conn);
  // Marks the connection idle (waiting for a request) or active; false when
  // the server is stopping and the connection should close instead.
  bool setIdle(Connection& conn, bool idle);
  void endConnection(Connection& conn);
  void startConnection(int fd);
  // Joins the threads of finished connections; with `all`, waits until every
  // connection has finished and every join (also another caller's) is done.
  void reap(bool all);

  const Handler handler;
  const HttpServerSettings settings;
  // Parent of every request's context; cancelled when the shutdown deadline passes.
  const Context context = Context::background().withCancel();
  HangupMonitor monitor;
  WakePipe acceptWake;

  // Guards the members below. Held for bookkeeping only: never across a
  // handler call, a blocking read or write, or a join; no other lock is taken
  // under it (the monitor's lock and context cancellation stay outside).
  std::mutex mu;
  std::condition_variable changed;  // a connection ended or a join finished, or shutdown began
  bool serving = false;
  // Written under mu; read without it where a late view is harmless.
  std::atomic<bool> stopping = false;
  std::list<std::unique_ptr<Connection>> connections;
  std::size_t live = 0;     // connections not yet finished
  std::size_t joining = 0;  // taken out of `connections` and being joined
};

// One request and its answer on a connection.
class Exchange {
 public:
  enum class Next { keepAlive, close, peerClosed };

  Exchange(ServerState& server, DeadlineStream& stream, beast::flat_buffer& buffer)
      : server_(server), stream_(stream), buffer_(buffer), ctx_(server.context.withCancel()) {}

  Next run();

  // ServerRequest
  const http::request<http::buffer_body>& request() const { return parser_.get(); }
  unsigned version() const { return parser_.get().version(); }
  const Context& context() const { return ctx_; }
  Result<std::string> readBody(std::size_t limit);

  // ResponseWriter
  http::fields& headers() { return started_ ? discarded_ : response_.base(); }
  bool send(unsigned status, std::string_view body);
  bool beginStream(unsigned status, std::optional<std::uint64_t> contentLength);
  bool write(std::string_view chunk);
  bool started() const { return started_; }

 private:
  Next refuse(const beast::error_code& ec);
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
  http::request_parser<http::buffer_body> parser_;
  Context ctx_;
  bool head_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyFailed_ = false;

  http::response<http::buffer_body> response_;
  http::fields discarded_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  bool started_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool bodyless_ = false;  // 204 and 304
  bool broken_ = false;    // the answer could not be completed: close afterwards
  bool keepAlive_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
};

namespace {

bool isHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

unsigned saneStatus(unsigned status) {
  return status >= 200 && status <= 599 ? status : 500;
}

}  // namespace

Exchange::Next Exchange::run() {
  const auto& settings = server_.settings;
  auto start = Clock::now();
  auto requestDeadline = start + settings.requestTimeout;
  stream_.setReadDeadline(std::min(start + settings.headerTimeout, requestDeadline));
  parser_.header_limit(settings.maxHeaderBytes);
  parser_.body_limit(boost::none);  // readBody() applies the handler's limit

  beast::error_code ec;
  http::read_header(stream_, buffer_, parser_, ec);
  if (ec) return refuse(ec);
  stream_.setReadDeadline(requestDeadline);

  const auto& request = parser_.get();
  head_ = request.method() == http::verb::head;
  auto expect = request[http::field::expect];
  expectContinue_ = version() >= 11 && beast::iequals(expect, "100-continue");

  ServerRequest serverRequest(*this);
  ResponseWriter writer(*this);
  {
    HangupMonitor::Watch watch(server_.monitor, stream_.nativeHandle(), ctx_);
    try {
      server_.handler(serverRequest, writer);
    } catch (...) {
      // No exception leaves the server. Before the answer started, the
      // default 500 below stands in; after, the body is cut off.
      if (started_) broken_ = true;
    }
  }
  finishResponse();
  if (!keepAlive_ || broken_ || bodyFailed_) return Next::close;
  if (!parser_.is_done() && !drainBody()) return Next::close;
  return Next::keepAlive;
}

Exchange::Next Exchange::refuse(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream) return Next::peerClosed;
  if (ec == http::error::header_limit) {
    return sendRefusal(http::status::request_header_fields_too_large);
  }
  // A parse error earns an answer; a timeout, a reset or a request cut off
  // mid-way just closes.
  if (isHttpError(ec) && ec != http::error::partial_message) {
    return sendRefusal(http::status::bad_request);
  }
  return Next::close;
}

Exchange::Next Exchange::sendRefusal(http::status status) {
  http::response<http::empty_body> response(status, 11);
  response.set(http::field::connection, "close");
  response.content_length(0);
  beast::error_code ec;
  http::write(stream_, response, ec);
  return Next::close;
}

void Exchange::prepareHead(unsigned status, bool reusable) {
  response_.result(status);
  response_.version(version());
  bool keep =
      reusable && parser_.keep_alive() && !server_.stopping.load() && !broken_ && !bodyFailed_;
  if (!parser_.is_done()) {
    // The unread body must be skipped before the next request can be read.
    auto remaining = parser_.content_length_remaining();
    bool awaitingContinue = expectContinue_ && !continueSent_;
    if (awaitingContinue || !remaining || *remaining > kDrainLimit) keep = false;
  }
  if (http::token_list(response_[http::field::connection]).exists("close")) keep = false;
  keepAlive_ = keep;
  response_.keep_alive(keep);
  started_ = true;
}

bool Exchange::send(unsigned status, std::string_view body) {
  if (started_) return false;
  status = saneStatus(status);
  bodyless_ = status == 204 || status == 304;
  response_.erase(http::field::transfer_encoding);
  // A 304 keeps the Content-Length the handler gave (that of the full
  // representation); a 204 has none.
  if (status == 204) {
    response_.erase(http::field::content_length);
  } else if (!bodyless_) {
    response_.content_length(body.size());
  }
  prepareHead(status, true);

  bool withBody = !head_ && !bodyless_ && !body.empty();
  auto& out = response_.body();
  // The serializer only reads through this pointer.
  out.data = withBody ? const_cast<char*>(body.data()) : nullptr;
  out.size = withBody ? body.size() : 0;
  out.more = false;
  serializer_.emplace(response_);
  beast::error_code ec;
  if (head_ || bodyless_) {
    http::write_header(stream_, *serializer_, ec);
  } else {
    http::write(stream_, *serializer_, ec);
  }
  if (ec) broken_ = true;
  return !ec;
}

bool Exchange::beginStream(unsigned status, std::optional<std::uint64_t> contentLength) {
  if (started_) return false;
  status = saneStatus(status);
  bodyless_ = status == 204 || status == 304;
  response_.erase(http::field::transfer_encoding);
  bool reusable = true;
  if (bodyless_) {
    if (status == 204) response_.erase(http::field::content_length);
    if (status == 304 && contentLength) response_.content_length(*contentLength);
  } else if (contentLength) {
    response_.content_length(*contentLength);
    declared_ = contentLength;
  } else if (version() >= 11) {
    response_.erase(http::field::content_length);
    response_.chunked(true);
    chunked_ = true;
  } else {
    response_.erase(http::field::content_length);
    reusable = false;  // the body ends where the connection does
  }
  prepareHead(status, reusable);
  streaming_ = true;

  serializer_.emplace(response_);
  beast::error_code ec;
  http::write_header(stream_, *serializer_, ec);
  if (ec) broken_ = true;
  return !ec;
}

bool Exchange::write(std::string_view chunk) {
  if (!streaming_ || broken_) return false;
  if (ctx_.err()) {
    broken_ = true;
    return false;
  }
  if (head_ || bodyless_ || chunk.empty()) return true;
  if (declared_ && chunk.size() > *declared_ - written_) {
    broken_ = true;
    return false;
  }
  auto& out = response_.body();
  out.data = const_cast<char*>(chunk.data());  // only read
  out.size = chunk.size();
  out.more = true;
  beast::error_code ec;
  http::write(stream_, *serializer_, ec);
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    broken_ = true;
    return false;
  }
  written_ += chunk.size();
  return true;
}

void Exchange::finishResponse() {
  if (!started_) {
    send(500, {});
    return;
  }
  if (!streaming_ || broken_ || head_ || bodyless_) return;
  if (chunked_) {
    auto& out = response_.body();
    out.data = nullptr;
    out.size = 0;
    out.more = false;
    beast::error_code ec;
    http::write(stream_, *serializer_, ec);
    if (ec) broken_ = true;
  } else if (declared_ && written_ < *declared_) {
    broken_ = true;
  }
}

Failure Exchange::bodyFailure(const beast::error_code& ec) const {
  if (auto error = ctx_.err()) return contextFailure(*error);
  if (ec == boost::asio::error::timed_out) return {FailureKind::timeout, "request body too slow"};
  if (isHttpError(ec) && ec != http::error::partial_message && ec != http::error::end_of_stream) {
    return {FailureKind::malformed, ec.message()};
  }
  return {FailureKind::network, ec.message()};
}

Result<std::string> Exchange::readBody(std::size_t limit) {
  if (bodyFailed_) return std::unexpected(Failure{FailureKind::network, "request body lost"});
  if (auto error = ctx_.err()) return std::unexpected(contextFailure(*error));
  if (parser_.is_done()) return std::string();
  auto remaining = parser_.content_length_remaining();
  if (remaining && *remaining > limit) {
    return std::unexpected(Failure{FailureKind::tooLarge, "request body over its limit"});
  }
  beast::error_code ec;
  if (expectContinue_ && !continueSent_ && !started_) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::asio::write(stream_, boost::asio::buffer(kContinue.data(), kContinue.size()), ec);
    continueSent_ = true;
    if (ec) {
      bodyFailed_ = true;
      return std::unexpected(bodyFailure(ec));
    }
  }

  std::string body;
  if (remaining) body.reserve(*remaining);
  char piece[16 * 1024];
  while (!parser_.is_done()) {
    auto& in = parser_.get().body();
    in.data = piece;
    in.size = sizeof piece;
    http::read(stream_, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    auto n = sizeof piece - parser_.get().body().size;
    if (n > limit - body.size()) {
      bodyFailed_ = true;
      return std::unexpected(Failure{FailureKind::tooLarge, "request body over its limit"});
    }
    body.append(piece, n);
    if (ec) {
      bodyFailed_ = true;
      return std::unexpected(bodyFailure(ec));
    }
  }
  return body;
}

bool Exchange::drainBody() {
  char sink[16 * 1024];
  std::uint64_t drained = 0;
  while (!parser_.is_done()) {
    auto& in = parser_.get().body();
    in.data = sink;
    in.size = sizeof sink;
    beast::error_code ec;
    http::read(stream_, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    drained += sizeof sink - parser_.get().body().size;
    if (ec || drained > kDrainLimit) return false;
  }
  return true;
}

bool ServerState::setIdle(Connection& conn, bool idle) {
  std::lock_guard<std::mutex> guard(mu);
  conn.idle = idle;
  return !stopping.load();
}

void ServerState::runConnection(Connection& conn) {
  auto& stream = conn.stream;
  bool linger = false;
  try {
    beast::flat_buffer buffer;
    for (;;) {
      // Pipelined bytes already read start the next request at once.
      if (buffer.size() == 0) {
        if (!setIdle(conn, true)) break;
        if (stream.waitReadable(Clock::now() + settings.idleTimeout)) break;
      }
      if (!setIdle(conn, false)) break;
      Exchange exchange(*this, stream, buffer);
      auto next = exchange.run();
      if (next == Exchange::Next::keepAlive) continue;
      linger = next == Exchange::Next::close;
      break;
    }
  } catch (...) {
    // Only allocation can throw here; the connection just ends.
    linger = false;
  }
  // Idle while lingering, so a shutdown that begins now cuts it short; once
  // the server is stopping there is no linger at all.
  if (linger && setIdle(conn, true)) {
    stream.shutdownWrite();
    stream.setReadDeadline(Clock::now() + kLingerTime);
    char sink[4096];
    std::size_t total = 0;
    beast::error_code ec;
    while (total < kLingerBytes && !ec) {
      total += stream.read_some(boost::asio::buffer(sink), ec);
    }
  }
  endConnection(conn);
}

void ServerState::endConnection(Connection& conn) {
  {
    std::lock_guard<std::mutex> guard(mu);
    conn.stream.close();
    conn.finished = true;
    --live;
  }
  changed.notify_all();
  acceptWake.notify();  // the accept loop joins the thread
}

void ServerState::startConnection(int fd) {
  int on = 1;
  // Answers and streamed pieces go out as they are written.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // On every early return the socket closes with its owner: the client sees
  // the connection close.
  std::unique_ptr<Connection> conn;
  try {
    conn = std::make_unique<Connection>(fd);
  } catch (...) {
    ::close(fd);
    return;
  }
  std::lock_guard<std::mutex> guard(mu);
  if (stopping.load()) return;
  try {
    connections.push_back(std::move(conn));
    auto* raw = connections.back().get();
    try {
      raw->thread = std::thread([this, raw] { runConnection(*raw); });
    } catch (...) {
      connections.pop_back();
      return;
    }
  } catch (...) {
    return;
  }
  ++live;
}

void ServerState::reap(bool all) {
  std::vector<std::unique_ptr<Connection>> done;
  {
    std::unique_lock<std::mutex> lock(mu);
    if (all) changed.wait(lock, [&] { return live == 0; });
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    joining += done.size();
  }
  for (auto& conn : done) conn->thread.join();
  std::unique_lock<std::mutex> lock(mu);
  joining -= done.size();
  changed.notify_all();
  if (all) changed.wait(lock, [&] { return joining == 0; });
}

}  // namespace detail

std::string_view ServerRequest::method() const {
  return exchange_.request().method_string();
}

std::string_view ServerRequest::target() const {
  return exchange_.request().target();
}

std::string_view ServerRequest::path() const {
  auto whole = target();
  return whole.substr(0, whole.find('?'));
}

std::string_view ServerRequest::query() const {
  auto whole = target();
  auto mark = whole.find('?');
  return mark == std::string_view::npos ? std::string_view() : whole.substr(mark + 1);
}

unsigned ServerRequest::version() const {
  return exchange_.version();
}

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
  const auto& fields = headers();
  auto it = fields.find(boost::beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value());
}

const boost::beast::http::fields& ServerRequest::headers() const {
  return exchange_.request();
}

const Context& ServerRequest::context() const {
  return exchange_.context();
}

Result<std::string> ServerRequest::readBody(std::size_t limit) {
  return exchange_.readBody(limit);
}

boost::beast::http::fields& ResponseWriter::headers() {
  return exchange_.headers();
}

bool ResponseWriter::send(unsigned status, std::string_view body) {
  return exchange_.send(status, body);
}

bool ResponseWriter::beginStream(unsigned status, std::optional<std::uint64_t> contentLength) {
  return exchange_.beginStream(status, contentLength);
}

bool ResponseWriter::write(std::string_view chunk) {
  return exchange_.write(chunk);
}

bool ResponseWriter::started() const {
  return exchange_.started();
}

HttpServer::HttpServer(Handler handler, HttpServerSettings settings)
    : state_(std::make_unique<detail::ServerState>(std::move(handler), settings)) {}

HttpServer::~HttpServer() {
  shutdown(Clock::now());
}

Result<void> HttpServer::serve(TcpListener& listener) {
  auto& s = *state_;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    if (s.serving) return std::unexpected(Failure{FailureKind::invalidArgument, "already served"});
    s.serving = true;
    if (s.stopping.load()) {
      listener.close();
      return {};
    }
  }
  if (!s.acceptWake.valid())
    return std::unexpected(Failure{FailureKind::network, "no wake-up pipe"});
  if (auto started = s.monitor.start(); !started) return started;

  Result<void> result;
  for (;;) {
    s.reap(false);
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.changed.wait(lock, [&] { return s.stopping.load() || s.live < s.settings.maxConnections; });
      if (s.stopping.load()) break;
    }
    pollfd polled[2] = {{listener.nativeHandle(), POLLIN, 0}, {s.acceptWake.readFd(), POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(systemFailure("poll", errno));
      break;
    }
    if (polled[1].revents != 0) s.acceptWake.drain();
    if (polled[0].revents == 0) continue;

#ifdef __linux__
    int fd = ::accept4(listener.nativeHandle(), nullptr, nullptr, SOCK_CLOEXEC);
#else
    int fd = ::accept(listener.nativeHandle(), nullptr, nullptr);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (fd >= 0) {
      s.startConnection(fd);
      continue;
    }
    int error = errno;
    if (error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT) {
      result = std::unexpected(systemFailure("accept", error));
      break;
    }
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      // Out of descriptors or memory: wait for a connection to end, briefly.
      pollfd wake{s.acceptWake.readFd(), POLLIN, 0};
      ::poll(&wake, 1, 100);
    }
    // Anything else (an aborted handshake, a signal) concerns one connection.
  }
  listener.close();
  return result;
}

void HttpServer::shutdown(Clock::time_point deadline) {
  auto& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.stopping.load()) {
    s.stopping = true;
    for (auto& conn : s.connections) {
      if (conn->idle && !conn->finished) conn->stream.shutdown();
    }
    s.acceptWake.notify();
    s.changed.notify_all();
  }
  bool cut = !s.changed.wait_until(lock, deadline, [&] { return s.live == 0; });
  if (cut) {
    // Sockets first: a handler that wakes from the cancellation finds its
    // client already gone and sends nothing more.
    for (auto& conn : s.connections) {
      if (!conn->finished) conn->stream.shutdown();
    }
  }
  lock.unlock();
  if (cut) s.context.cancel();
  s.reap(true);
}

}  // namespace nimbrel::net

#include "nimbrel/net/curl_stream_transport.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "nimbrel/net/curl_easy.h"
#include "nimbrel/net/stream_pool.h"

namespace nimbrel::net {

// One exchange, driven by whichever thread holds it (one at a time). The
// transfer moves only inside drive(): between calls nothing reads the socket.
class CurlStreamTransport::StreamExchange {
  // Where the transfer stands, and while it is driven for a caller, where
  // the bytes it brings go. Each step moves to the state it leads to through
  // moveTo(); canMove() is the one list of the moves there are.
  enum class State {
    unstarted,  // not in its multi handle
    running,    // in flight, nobody asking for body bytes: the next ones pause it
    paused,     // libcurl holds back what came until someone asks for it
    reading,    // driven for read(): bytes go into its buffer, the rest to spill_
    relaying,   // driven for relay(): bytes are staged for the sink
    ended,      // libcurl ran it to its end, well or not (failure_ says which)
    stopped,    // taken out of its multi handle before its end; failure_ says why
    closed,     // its handles given back
  };

 public:
  StreamExchange(std::shared_ptr<StreamPool> pool, const Context& ctx, std::string origin,
                 const CurlStreamTransportSettings& settings)
      : pool_(std::move(pool)),
        ctx_(ctx),
        origin_(std::move(origin)),
        head_(settings.connection.maxResponseHeaderBytes),
        bodyStallTimeout_(settings.bodyStallTimeout),
        stageLimit_(settings.relayWriteBytes) {}

  ~StreamExchange() { close(); }
  StreamExchange(const StreamExchange&) = delete;
  StreamExchange& operator=(const StreamExchange&) = delete;

  // On a connection of its own when `newConnection`: one opened ahead must
  // not use up the idle connection it is to stand beside.
  [[nodiscard]] Result<void> start(const Request& request,
                                   const CurlStreamTransportSettings& settings,
                                   bool newConnection = false) {
    auto taken = newConnection ? pool_->takeForNewConnection() : pool_->take(origin_);
    multi_ = std::move(taken.multi);
    easy_.reset(curl_easy_init());
    if (!multi_ || !easy_) return std::unexpected(Failure{FailureKind::network, "no handle"});
    CURL* easy = easy_.get();
    if (auto set =
            setRequest(easy, request, settings.connection, false, settings.receiveBytes, storage_);
        !set) {
      return set;
    }
    EasyOptions options(easy);
    if (auto* share = pool_->share()) options.set(CURLOPT_SHARE, share);
    if (!taken.connected) options.set(CURLOPT_FRESH_CONNECT, 1L);
    options.set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
    options.set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    options.set(CURLOPT_WRITEFUNCTION, &onBodyData);
    options.set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    if (!options.ok()) {
      return std::unexpected(Failure{FailureKind::invalidArgument, "cannot build request"});
    }
    if (settings.connection.responseHeaderTimeout) {
      headDeadline_ = Clock::now() + *settings.connection.responseHeaderTimeout;
    }
    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      return std::unexpected(Failure{FailureKind::network, "cannot start transfer"});
    }
    moveTo(State::running);
    wake_ = ctx_.onCancel([multi = multi_.get()] { curl_multi_wakeup(multi); });
    return {};
  }

  // Runs the transfer until the response head is complete.
  [[nodiscard]] Result<void> awaitHead() {
    if (auto driven = drive([&] { return head_.complete(); }); !driven) return driven;
    if (head_.complete()) return {};
    if (failure_) return std::unexpected(*failure_);
    return std::unexpected(Failure{FailureKind::network, "no response head"});
  }

  [[nodiscard]] int status() const { return head_.status(); }
  // The length the head declares for the body: none for a chunked one.
  [[nodiscard]] std::optional<std::uint64_t> declaredLength() const {
    if (status() == 204 || status() == 304) return 0;  // no body, whatever the head says
    return contentLength(head_.headers());
  }
  void setBodyStallTimeout(Clock::duration timeout) { bodyStallTimeout_ = timeout; }
  [[nodiscard]] Headers takeHeaders() { return head_.takeHeaders(); }

  [[nodiscard]] Result<std::size_t> read(char* destination, std::size_t size) {
    if (!spill_.empty()) {
      auto taken = std::min(size, spill_.size());
      std::memcpy(destination, spill_.data(), taken);
      spill_.erase(0, taken);
      return taken;
    }
    destination_ = destination;
    room_ = size;
    filled_ = 0;
    awaitingBody_ = Clock::now();
    auto driven = driveFor(State::reading, [&] { return filled_ > 0; });
    destination_ = nullptr;
    if (filled_ > 0) return filled_;  // a failure right after them shows on the next read
    if (!driven) return std::unexpected(driven.error());
    if (failure_) return std::unexpected(*failure_);
    return 0;
  }

  [[nodiscard]] Result<void> relay(const Body::Sink& sink) {
    if (!spill_.empty()) {
      if (!sink(spill_)) return std::unexpected(sinkRefused());
      spill_.clear();
    }
    sink_ = &sink;
    staged_.reserve(stageLimit_);
    awaitingBody_ = Clock::now();
    auto driven = driveFor(State::relaying, [] { return false; });
    sink_ = nullptr;
    staged_ = {};
    if (!driven) return driven;
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  // While it lives, the pool keeps a spare connection to its origin, opened
  // with `warmUp`.
  void keepSpareBeside(Request warmUp) {
    if (streaming_) return;
    pool_->streamBegan(origin_, std::move(warmUp));
    streaming_ = true;
  }

  // Ends the transfer if it still runs (its connection is then closed). A
  // transfer that ran to the end of its answer leaves its connection open for
  // the next exchange: the multi handle holding it goes back to the pool, and
  // true is returned.
  bool close() {
    if (state_ == State::closed) return false;
    wake_ = {};  // no wake-up may reach the handle once it is given back
    if (streaming_) pool_->streamEnded(origin_);
    streaming_ = false;
    bool reusable = state_ == State::ended && !failure_;
    if (inMulti()) curl_multi_remove_handle(multi_.get(), easy_.get());
    moveTo(State::closed);
    easy_.reset();
    if (!multi_) return false;
    if (reusable && connection_ != CURL_SOCKET_BAD) {
      pool_->give(std::move(origin_), std::move(multi_), connection_);
      return true;
    }
    pool_->recycle(std::move(multi_));
    return false;
  }

 private:
  void moveTo(State next) {
    assert(canMove(state_, next));
    state_ = next;
  }

  static bool canMove(State from, State to) {
    switch (from) {
      case State::unstarted:
        return to == State::running || to == State::closed;
      case State::running:
        return to != State::unstarted && to != State::running;
      case State::paused:
        return to == State::reading || to == State::relaying || to == State::ended ||
               to == State::closed;
      case State::reading:
        return to == State::running || to == State::paused || to == State::ended ||
               to == State::stopped;
      case State::relaying:
        return to == State::running || to == State::ended || to == State::stopped;
      case State::ended:
      case State::stopped:
        return to == State::closed;
      case State::closed:
        return false;
    }
    return false;
  }

  // Whether libcurl moves the transfer when it is driven.
  [[nodiscard]] bool moving() const {
    return state_ == State::running || state_ == State::reading || state_ == State::relaying;
  }
  [[nodiscard]] bool inMulti() const {
    return moving() || state_ == State::paused || state_ == State::ended;
  }

  // Drives the transfer for a caller that takes its bytes as `mode` says,
  // unless nothing more can come.
  template <class Predicate>
  [[nodiscard]] Result<void> driveFor(State mode, Predicate ready) {
    if (state_ != State::running && state_ != State::paused) return {};
    bool held = state_ == State::paused;
    moveTo(mode);
    if (held) curl_easy_pause(easy_.get(), CURLPAUSE_CONT);  // may deliver held-back bytes at once
    auto driven = drive(ready);
    if (state_ == mode) moveTo(State::running);
    return driven;
  }

  // Moves the transfer until `ready()` holds, it ends, or it pauses because
  // the reader's buffer is full. A context that ends stops the transfer, and
  // so does a body that brings nothing for the stall timeout while its
  // reader waits.
  template <class Predicate>
  [[nodiscard]] Result<void> drive(Predicate ready) {
    while (!ready() && moving()) {
      if (auto error = ctx_.err()) return stop(contextFailure(*error));
      if (!head_.complete() && headDeadline_ && Clock::now() >= *headDeadline_) {
        return stop(Failure{FailureKind::timeout, "no response head in time"});
      }
      if (auto due = stallDeadline(); due && Clock::now() >= *due) {
        return stop(Failure{FailureKind::timeout, "the body stopped arriving"});
      }
      auto arrivedBefore = arrived_;
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      // What this step gathered goes out before waiting for more, and before
      // the transfer's end is taken in.
      if (state_ == State::relaying && !flushStaged()) return stop(sinkRefused());
      collectResult();
      // Time the sink spent handing bytes on was the reader's, not the drive's.
      if (arrived_ != arrivedBefore) awaitingBody_ = Clock::now();
      if (ready() || !moving()) break;
      curl_multi_poll(multi_.get(), nullptr, 0, pollTimeoutMs(), nullptr);
    }
    return {};
  }

  // When a reader waiting for body bytes gives up on a silent drive.
  [[nodiscard]] std::optional<Clock::time_point> stallDeadline() const {
    if (!bodyStallTimeout_ || !awaitingBody_) return std::nullopt;
    return *awaitingBody_ + *bodyStallTimeout_;
  }

  // The first failure is the one reported: a sink that refused, then a
  // context that ended, is a refusal.
  Result<void> stop(Failure reason) {
    curl_multi_remove_handle(multi_.get(), easy_.get());
    moveTo(State::stopped);
    if (!failure_) failure_ = std::move(reason);
    return std::unexpected(*failure_);
  }

  void collectResult() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE || message->easy_handle != easy_.get()) continue;
      moveTo(State::ended);
      auto code = message->data.result;
      // Known only while the handle is still in its multi handle.
      if (code == CURLE_OK) curl_easy_getinfo(easy_.get(), CURLINFO_ACTIVESOCKET, &connection_);
      if (code == CURLE_OK && !head_.complete()) {
        failure_ = Failure{FailureKind::network, "no response head"};
      } else if (code != CURLE_OK && !failure_) {
        failure_ = failureFromCurl(code, storage_.errorText);
      }
    }
  }

  // In time for the nearest deadline of the exchange.
  [[nodiscard]] int pollTimeoutMs() const {
    PollTimeout timeout;
    timeout.consider(ctx_.deadline());
    if (!head_.complete()) timeout.consider(headDeadline_);
    timeout.consider(stallDeadline());
    return timeout.milliseconds();
  }

  // libcurl hands over a body in pieces of at most 16 KiB, however much one
  // receive brought, each valid only during its callback; gathered by a copy,
  // they reach the sink in a few large writes instead of many small ones.
  // Handing each piece on as it comes saves the copy but costs a write per
  // 16 KiB, and measured no cheaper for the relaying thread.
  [[nodiscard]] bool stage(std::string_view piece) {
    if (staged_.size() + piece.size() > stageLimit_ && !flushStaged()) return false;
    if (piece.size() >= stageLimit_) return deliver(piece);
    staged_.append(piece);
    return true;
  }

  [[nodiscard]] bool flushStaged() {
    if (staged_.empty()) return true;
    bool taken = deliver(staged_);
    staged_.clear();
    return taken;
  }

  [[nodiscard]] bool deliver(std::string_view piece) {
    if ((*sink_)(piece)) return true;
    if (!failure_) failure_ = sinkRefused();
    return false;
  }

  // libcurl calls these from C, which no exception may unwind through: an
  // allocation that fails in one ends the process.
  static size_t onHeaderLine(char* data, size_t size, size_t count, void* self) noexcept {
    auto& exchange = *static_cast<StreamExchange*>(self);
    std::string_view line(data, size * count);
    if (exchange.head_.addLine(line)) return line.size();
    exchange.failure_ = Failure{FailureKind::network, "response head too large"};
    return 0;
  }

  static size_t onBodyData(char* data, size_t size, size_t count, void* self) noexcept {
    auto& exchange = *static_cast<StreamExchange*>(self);
    auto length = size * count;
    exchange.arrived_ += length;
    if (exchange.state_ == State::relaying) return exchange.stage({data, length}) ? length : 0;
    if (exchange.state_ != State::reading) {
      exchange.moveTo(State::paused);  // nobody reads yet: held until someone does
      return CURL_WRITEFUNC_PAUSE;
    }
    auto room = exchange.room_ - exchange.filled_;
    if (length <= room) {
      std::memcpy(exchange.destination_ + exchange.filled_, data, length);
      exchange.filled_ += length;
      return length;
    }
    if (exchange.filled_ > 0) {
      exchange.moveTo(State::paused);
      return CURL_WRITEFUNC_PAUSE;
    }
    // A read buffer smaller than a delivery: the rest waits for the next read.
    std::memcpy(exchange.destination_, data, room);
    exchange.filled_ = room;
    exchange.spill_.assign(data + room, length - room);
    return length;
  }

  std::shared_ptr<StreamPool> pool_;
  const Context ctx_;
  std::string origin_;
  // Counted by the pool as a stream in flight, from keepSpareBeside() to
  // close(), whatever the transfer does meanwhile.
  bool streaming_ = false;
  ResponseHeadReader head_;
  std::optional<Clock::time_point> headDeadline_;
  std::optional<Clock::duration> bodyStallTimeout_;
  // Since when a reader has waited for body bytes; nothing before the first read.
  std::optional<Clock::time_point> awaitingBody_;
  std::uint64_t arrived_ = 0;  // body bytes libcurl has delivered
  MultiHandle multi_;
  EasyRequestStorage storage_;  // before easy_, which points into it
  EasyHandle easy_;
  Context::Subscription wake_;
  curl_socket_t connection_ = CURL_SOCKET_BAD;  // left open by a transfer that ended well

  State state_ = State::unstarted;
  std::optional<Failure> failure_;
  // Where delivered bytes go: a read's buffer, or a relay's sink.
  char* destination_ = nullptr;
  std::size_t room_ = 0;
  std::size_t filled_ = 0;
  std::string spill_;
  const Body::Sink* sink_ = nullptr;
  const std::size_t stageLimit_;
  std::string staged_;  // pieces gathered for the sink
};

namespace {

class StreamBody final : public Body {
 public:
  explicit StreamBody(std::unique_ptr<CurlStreamTransport::StreamExchange> exchange)
      : exchange_(std::move(exchange)) {}

  Result<std::size_t> read(char* destination, std::size_t size) override {
    if (!exchange_) return std::unexpected(Failure{FailureKind::network, "body closed"});
    return exchange_->read(destination, size);
  }

  Result<void> relay(const Sink& sink) override {
    if (!exchange_) return std::unexpected(Failure{FailureKind::network, "body closed"});
    return exchange_->relay(sink);
  }

  void close() override { exchange_.reset(); }

  void setStallTimeout(Clock::duration timeout) {
    if (exchange_) exchange_->setBodyStallTimeout(timeout);
  }

  void keepSpare(Request warmUp) {
    if (exchange_) exchange_->keepSpareBeside(std::move(warmUp));
  }

 private:
  std::unique_ptr<CurlStreamTransport::StreamExchange> exchange_;
};

// Opens a connection with `warmUp` and reads its short answer to the end, so
// that the connection goes back to the pool; true when it did. An answer too
// long for that (a server that ignores the range) is left at its head, and
// its connection closed.
bool warmUpConnection(const std::shared_ptr<StreamPool>& pool, const Context& ctx,
                      const Request& warmUp, const CurlStreamTransportSettings& settings) {
  constexpr std::size_t kMostWarmUpBytes = 64 * 1024;
  CurlStreamTransport::StreamExchange exchange(pool, ctx, originOf(warmUp.url), settings);
  if (!exchange.start(warmUp, settings, true) || !exchange.awaitHead()) return false;
  if (auto length = exchange.declaredLength(); !length || *length > kMostWarmUpBytes) {
    return false;
  }
  char piece[16 * 1024];
  for (;;) {
    auto read = exchange.read(piece, sizeof piece);
    if (!read) return false;
    if (*read == 0) return exchange.close();
  }
}

// What a player streams (as opposed to a HEAD, a redirect or an error), and
// so what a seek will follow with another request to the same origin.
bool isStream(const Request& request, int status) {
  return request.method == "GET" && (status == 200 || status == 206);
}

}  // namespace

bool setBodyStallTimeout(Body& body, Clock::duration timeout) {
  auto* stream = dynamic_cast<StreamBody*>(&body);
  if (!stream) return false;
  stream->setStallTimeout(timeout);
  return true;
}

void CurlStreamTransport::keepSpareBeside(Response& response) const {
  if (!settings_.connectAhead || !isStream(response.request, response.status)) return;
  auto* stream = dynamic_cast<StreamBody*>(response.body.get());
  if (!stream) return;
  auto warmUp = warmUpRequest(response.request);
  warmUp.headers.set("Accept-Encoding", "identity");
  stream->keepSpare(std::move(warmUp));
}

CurlStreamTransport::CurlStreamTransport(CurlStreamTransportSettings settings)
    : settings_(std::move(settings)) {
  initCurlOnce();
  pool_ = std::make_shared<StreamPool>(StreamPoolLimits{
      .maxIdle = settings_.connection.maxIdleConnections,
      .idleLifetime = settings_.connection.idleConnectionLifetime,
  });
  if (!settings_.connectAhead) return;
  for (std::size_t i = 0; i < StreamPoolLimits{}.maxWarmUps; ++i) {
    warmers_.emplace_back([this] { warmUpConnections(); });
  }
}

CurlStreamTransport::~CurlStreamTransport() {
  pool_->stopWarmUps();
  warmUps_.cancel();
  for (auto& warmer : warmers_) warmer.join();
}

void CurlStreamTransport::warmUpConnections() {
  while (auto warmUp = pool_->nextWarmUp()) {
    auto ctx = warmUps_.withTimeout(
        settings_.connection.connectTimeout +
        settings_.connection.responseHeaderTimeout.value_or(settings_.connection.connectTimeout));
    bool kept = warmUpConnection(pool_, ctx, *warmUp, settings_);
    pool_->warmUpEnded(originOf(warmUp->url), kept);
  }
}

void CurlStreamTransport::preconnect(const Request& request, std::size_t idleWanted) {
  if (!settings_.connectAhead) return;
  auto warmUp = warmUpRequest(request);
  warmUp.headers.set("Accept-Encoding", "identity");
  pool_->preconnect(std::move(warmUp), idleWanted);
}

std::size_t CurlStreamTransport::idleConnectionsForTesting(const std::string& url) const {
  return pool_->idleForTesting(originOf(url));
}

Result<Response> CurlStreamTransport::roundTrip(const Context& ctx, const Request& request) {
  if (auto error = ctx.err()) return std::unexpected(contextFailure(*error));
  Request sent = request;
  sent.headers.set("Accept-Encoding", "identity");
  auto exchange = std::make_unique<StreamExchange>(pool_, ctx, originOf(sent.url), settings_);
  if (auto started = exchange->start(sent, settings_); !started) {
    return std::unexpected(started.error());
  }
  if (auto head = exchange->awaitHead(); !head) return std::unexpected(head.error());
  Response response;
  response.status = exchange->status();
  response.headers = exchange->takeHeaders();
  response.request = request;
  response.body = std::make_unique<StreamBody>(std::move(exchange));
  return response;
}

}  // namespace nimbrel::net

#include "nimbrel/net/curl_transport.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nimbrel/net/ascii.h"
#include "nimbrel/net/curl_easy.h"
#include "nimbrel/net/curl_share.h"
#include "nimbrel/net/mutex.h"

namespace nimbrel::net {

// One exchange, shared by the caller (through the response body) and the
// driver thread. The easy handle and everything libcurl points into are
// touched by the driver only once the exchange is submitted.
struct CurlTransport::DrivenExchange {
  DrivenExchange(Context context, std::size_t bufferLimit, std::size_t headerLimit)
      : ctx(std::move(context)), bufferLimit(bufferLimit), head(headerLimit) {}

  const Context ctx;
  const std::size_t bufferLimit;
  EasyRequestStorage storage;
  std::optional<Clock::time_point> headDeadline;
  // After everything it points into, so that it is destroyed first.
  EasyHandle easy;
  Context::Subscription cancelWatch;

  Mutex mu;  // a leaf lock
  std::condition_variable changed;
  ResponseHeadReader head GUARDED_BY(mu);
  bool finished GUARDED_BY(mu) = false;
  std::optional<Failure> failure GUARDED_BY(mu);
  std::string buffer GUARDED_BY(mu);  // body bytes from readPos on are unread
  std::size_t readPos GUARDED_BY(mu) = 0;
  bool paused GUARDED_BY(mu) = false;  // the transfer waits for the reader to make room
  bool resumeRequested GUARDED_BY(mu) = false;
  bool readerWaiting GUARDED_BY(mu) = false;

  [[nodiscard]] std::size_t buffered() const REQUIRES(mu) { return buffer.size() - readPos; }

  void finish(std::optional<Failure> reason) REQUIRES(mu) {
    if (finished) return;
    finished = true;
    if (!failure) failure = std::move(reason);
    if (!head.complete() && !failure) failure = Failure{FailureKind::network, "no response head"};
    changed.notify_all();
  }
};

// Owns the multi handle and the thread that drives it. Callers talk to it
// through a command queue; the thread alone calls libcurl on submitted
// exchanges.
class CurlTransport::Driver {
 public:
  explicit Driver(const CurlTransportSettings& settings) {
    initCurlOnce();
    multi_.reset(curl_multi_init());
    if (multi_ &&
        curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS,
                          static_cast<long>(settings.connection.maxIdleConnections)) != CURLM_OK) {
      multi_.reset();  // every exchange then fails as the transport closed
    }
    if (multi_) thread_ = std::thread([this] { run(); });
  }

  ~Driver() { stop(); }

  void stop() {
    {
      MutexLock guard(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] CURLSH* share() const { return share_.handle(); }

  [[nodiscard]] bool submit(std::shared_ptr<DrivenExchange> exchange) {
    {
      MutexLock guard(mu_);
      if (stopping_ || !multi_) return false;
      added_.push_back(std::move(exchange));
    }
    curl_multi_wakeup(multi_.get());
    return true;
  }

  void abort(const std::shared_ptr<DrivenExchange>& exchange) { post(&Driver::aborted_, exchange); }
  void resume(const std::shared_ptr<DrivenExchange>& exchange) {
    post(&Driver::resumed_, exchange);
  }

 private:
  using Queue = std::vector<std::shared_ptr<DrivenExchange>>;

  void post(Queue Driver::* queue, const std::shared_ptr<DrivenExchange>& exchange) {
    {
      MutexLock guard(mu_);
      if (stopping_) return;
      (this->*queue).push_back(exchange);
    }
    curl_multi_wakeup(multi_.get());
  }

  void run() {
    driverThread_ = std::this_thread::get_id();
    for (;;) {
      std::vector<std::shared_ptr<DrivenExchange>> added, aborted, resumed;
      {
        MutexLock guard(mu_);
        if (stopping_) break;
        added.swap(added_);
        aborted.swap(aborted_);
        resumed.swap(resumed_);
      }
      for (auto& exchange : added) start(std::move(exchange));
      for (auto& exchange : aborted) {
        auto ended = exchange->ctx.err();
        remove(*exchange,
               ended ? contextFailure(*ended) : Failure{FailureKind::network, "exchange closed"});
      }
      for (auto& exchange : resumed) unpause(*exchange);
      enforceDeadlines();
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      collectFinished();
      curl_multi_poll(multi_.get(), nullptr, 0, pollTimeoutMs(), nullptr);
    }
    for (auto& [easy, exchange] : active_) {
      curl_multi_remove_handle(multi_.get(), easy);
      MutexLock guard(exchange->mu);
      exchange->finish(Failure{FailureKind::network, "transport closed"});
    }
    active_.clear();
  }

  void start(std::shared_ptr<DrivenExchange> exchange) {
    assertOnDriverThread();
    CURL* easy = exchange->easy.get();
    if (auto error = exchange->ctx.err()) {
      MutexLock guard(exchange->mu);
      exchange->finish(contextFailure(*error));
      return;
    }
    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      MutexLock guard(exchange->mu);
      exchange->finish(Failure{FailureKind::network, "cannot start transfer"});
      return;
    }
    active_.emplace(easy, std::move(exchange));
  }

  // Ends a transfer before libcurl is done with it; its connection is closed,
  // not reused. Nothing happens for one that has already ended.
  void remove(DrivenExchange& exchange, Failure reason) {
    assertOnDriverThread();
    auto found = active_.find(exchange.easy.get());
    if (found == active_.end()) return;
    auto keep = std::move(found->second);
    active_.erase(found);
    curl_multi_remove_handle(multi_.get(), keep->easy.get());
    MutexLock guard(keep->mu);
    keep->finish(std::move(reason));
  }

  void unpause(DrivenExchange& exchange) {
    assertOnDriverThread();
    if (!active_.contains(exchange.easy.get())) return;
    {
      MutexLock guard(exchange.mu);
      exchange.resumeRequested = false;
      if (!exchange.paused) return;
      exchange.paused = false;
    }
    // May deliver held-back data through the write callback at once.
    curl_easy_pause(exchange.easy.get(), CURLPAUSE_CONT);
  }

  void enforceDeadlines() {
    assertOnDriverThread();
    auto now = Clock::now();
    std::vector<std::pair<DrivenExchange*, Failure>> expired;
    for (auto& [easy, exchange] : active_) {
      const auto& headDeadline = exchange->headDeadline;
      if (auto error = exchange->ctx.err()) {
        expired.emplace_back(exchange.get(), contextFailure(*error));
      } else if (headDeadline && now >= *headDeadline) {
        MutexLock guard(exchange->mu);
        if (!exchange->head.complete()) {
          expired.emplace_back(exchange.get(),
                               Failure{FailureKind::timeout, "no response head in time"});
        }
      }
    }
    for (auto& [exchange, reason] : expired) remove(*exchange, std::move(reason));
  }

  void collectFinished() {
    assertOnDriverThread();
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = active_.find(message->easy_handle);
      if (found == active_.end()) continue;
      auto exchange = std::move(found->second);
      active_.erase(found);
      CURLcode code = message->data.result;  // read before the handle is removed
      curl_multi_remove_handle(multi_.get(), exchange->easy.get());
      MutexLock guard(exchange->mu);
      if (code == CURLE_OK) {
        exchange->finish(std::nullopt);
      } else {
        exchange->finish(failureFromCurl(code, exchange->storage.errorText));
      }
    }
  }

  // In time for the nearest deadline of any exchange in flight.
  int pollTimeoutMs() const {
    assertOnDriverThread();
    PollTimeout timeout;
    for (const auto& [easy, exchange] : active_) {
      timeout.consider(exchange->ctx.deadline());
      timeout.consider(exchange->headDeadline);
    }
    return timeout.milliseconds();
  }

  // active_ and the transfers in it belong to the driver thread: libcurl
  // calls on a multi handle's transfers come from one thread.
  void assertOnDriverThread() const { assert(std::this_thread::get_id() == driverThread_.load()); }

  // First: destroyed after every exchange the members below may hold.
  CurlShare share_;
  MultiHandle multi_;
  std::thread thread_;
  std::atomic<std::thread::id> driverThread_;  // set by the thread itself, before all else
  std::unordered_map<CURL*, std::shared_ptr<DrivenExchange>> active_;  // driver thread only

  Mutex mu_;  // a leaf lock
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<DrivenExchange>> added_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<DrivenExchange>> aborted_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<DrivenExchange>> resumed_ GUARDED_BY(mu_);
};

namespace {

using DrivenExchange = CurlTransport::DrivenExchange;
using Driver = CurlTransport::Driver;

// libcurl calls these from C, which no exception may unwind through: an
// allocation that fails in one ends the process.
size_t onHeaderLine(char* data, size_t size, size_t count, void* userData) noexcept {
  auto& exchange = *static_cast<DrivenExchange*>(userData);
  std::string_view line(data, size * count);
  MutexLock guard(exchange.mu);
  bool wasComplete = exchange.head.complete();
  if (!exchange.head.addLine(line)) {
    exchange.failure = Failure{FailureKind::network, "response head too large"};
    return 0;
  }
  if (!wasComplete && exchange.head.complete()) exchange.changed.notify_all();
  return line.size();
}

size_t onBodyData(char* data, size_t size, size_t count, void* userData) noexcept {
  auto& exchange = *static_cast<DrivenExchange*>(userData);
  auto length = size * count;
  MutexLock guard(exchange.mu);
  if (exchange.buffered() >= exchange.bufferLimit) {
    exchange.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (exchange.readPos > 0 && exchange.buffer.size() + length > exchange.buffer.capacity()) {
    // Compacting moves the unread bytes to the front. Done only once at least
    // as many have been read, each byte is moved a bounded number of times;
    // until then the transfer waits for the reader.
    if (exchange.readPos < exchange.buffered()) {
      exchange.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    exchange.buffer.erase(0, exchange.readPos);
    exchange.readPos = 0;
  }
  exchange.buffer.append(data, length);
  if (exchange.readerWaiting) exchange.changed.notify_all();
  return length;
}

class CurlBody final : public Body {
 public:
  CurlBody(std::shared_ptr<Driver> driver, std::shared_ptr<DrivenExchange> exchange)
      : driver_(std::move(driver)), exchange_(std::move(exchange)) {}
  ~CurlBody() override { close(); }

  Result<std::size_t> read(char* destination, std::size_t size) override {
    if (!exchange_) return std::unexpected(Failure{FailureKind::network, "body closed"});
    auto& exchange = *exchange_;
    MutexLock lock(exchange.mu);
    exchange.readerWaiting = true;
    auto waited = exchange.ctx.wait(lock.native(), exchange.changed, [&]() REQUIRES(exchange.mu) {
      return exchange.buffered() > 0 || exchange.finished;
    });
    exchange.readerWaiting = false;
    if (!waited) return std::unexpected(contextFailure(waited.error()));
    if (exchange.buffered() == 0) {
      if (exchange.failure) return std::unexpected(*exchange.failure);
      return 0;
    }
    auto taken = std::min(size, exchange.buffered());
    std::memcpy(destination, exchange.buffer.data() + exchange.readPos, taken);
    exchange.readPos += taken;
    if (exchange.readPos == exchange.buffer.size()) {
      exchange.buffer.clear();
      exchange.readPos = 0;
    }
    bool wake = exchange.paused && !exchange.resumeRequested &&
                exchange.buffered() <= exchange.bufferLimit / 2;
    if (wake) exchange.resumeRequested = true;
    lock.unlock();
    if (wake) driver_->resume(exchange_);
    return taken;
  }

  void close() override {
    if (!exchange_) return;
    bool done;
    {
      MutexLock guard(exchange_->mu);
      done = exchange_->finished;
    }
    if (!done) driver_->abort(exchange_);
    exchange_.reset();
  }

 private:
  std::shared_ptr<Driver> driver_;
  std::shared_ptr<DrivenExchange> exchange_;
};

bool startsWithScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url[scheme.size()] == ':' &&
         equalsIgnoringCase(url.substr(0, scheme.size()), scheme);
}

Result<void> configure(DrivenExchange& exchange, const Request& request,
                       const CurlTransportSettings& settings, CURLSH* share) {
  CURL* easy = exchange.easy.get();
  if (auto set = setRequest(easy, request, settings.connection, settings.http2OverTls,
                            settings.receiveBytes, exchange.storage);
      !set) {
    return set;
  }
  EasyOptions options(easy);
  options.set(CURLOPT_PRIVATE, static_cast<void*>(&exchange));
  options.set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  options.set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  options.set(CURLOPT_WRITEFUNCTION, &onBodyData);
  options.set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  if (share) options.set(CURLOPT_SHARE, share);
  // A burst of exchanges to one server waits for the first connection to
  // tell whether it multiplexes, instead of opening one connection each. Only
  // TLS can bring HTTP/2, and its handshake tells at once; over plain HTTP
  // the wait would last until the first answer's head, however slow.
  if (settings.http2OverTls && startsWithScheme(request.url, "https")) {
    options.set(CURLOPT_PIPEWAIT, 1L);
  }
  // A server may answer a HEAD with a body anyway; over HTTP/1.1 those bytes
  // would wait in the connection and pass for the next answer.
  if (request.method == "HEAD") options.set(CURLOPT_FORBID_REUSE, 1L);
  if (!options.ok()) {
    return std::unexpected(Failure{FailureKind::invalidArgument, "cannot build request"});
  }
  return {};
}

}  // namespace

CurlTransport::CurlTransport(CurlTransportSettings settings)
    : settings_(std::move(settings)), driver_(std::make_shared<Driver>(settings_)) {}

CurlTransport::~CurlTransport() {
  driver_->stop();
}

Result<Response> CurlTransport::roundTrip(const Context& ctx, const Request& request) {
  if (auto error = ctx.err()) return std::unexpected(contextFailure(*error));
  auto exchange = std::make_shared<DrivenExchange>(ctx, settings_.bodyBufferBytes,
                                                   settings_.connection.maxResponseHeaderBytes);
  exchange->easy.reset(curl_easy_init());
  if (!exchange->easy) return std::unexpected(Failure{FailureKind::network, "no transfer handle"});
  if (auto configured = configure(*exchange, request, settings_, driver_->share()); !configured) {
    return std::unexpected(configured.error());
  }
  {
    MutexLock guard(exchange->mu);
    exchange->buffer.reserve(settings_.bodyBufferBytes + CURL_MAX_WRITE_SIZE);
  }
  if (settings_.connection.responseHeaderTimeout) {
    exchange->headDeadline = Clock::now() + *settings_.connection.responseHeaderTimeout;
  }
  std::weak_ptr<DrivenExchange> weakExchange = exchange;
  std::weak_ptr<Driver> weakDriver = driver_;
  exchange->cancelWatch = ctx.onCancel([weakExchange, weakDriver] {
    auto alive = weakExchange.lock();
    auto driver = weakDriver.lock();
    if (alive && driver) driver->abort(alive);
  });
  if (!driver_->submit(exchange)) {
    return std::unexpected(Failure{FailureKind::network, "transport closed"});
  }

  MutexLock lock(exchange->mu);
  auto waited = ctx.wait(lock.native(), exchange->changed, [&]() REQUIRES(exchange->mu) {
    return exchange->head.complete() || exchange->finished;
  });
  if (!waited) {
    lock.unlock();
    driver_->abort(exchange);
    return std::unexpected(contextFailure(waited.error()));
  }
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): finish() sets one without a head
  if (!exchange->head.complete()) return std::unexpected(*exchange->failure);
  Response response;
  response.status = exchange->head.status();
  response.headers = exchange->head.takeHeaders();  // complete: later lines are trailers
  response.request = request;
  lock.unlock();
  response.body = std::make_unique<CurlBody>(driver_, std::move(exchange));
  return response;
}

}  // namespace nimbrel::net

#include "nimbrel/net/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nimbrel/net/ascii.h"

namespace nimbrel::net {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The one place a libcurl result becomes one of ours.
Failure failureFromCurl(CURLcode code, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {FailureKind::timeout, std::move(text)};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return {FailureKind::tlsVerification, std::move(text)};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {FailureKind::invalidArgument, std::move(text)};
    case CURLE_SSL_CACERT_BADFILE:
      // Our own trusted certificates did not load: no fault of the server's.
    default:
      return {FailureKind::network, std::move(text)};
  }
}

long wholeSeconds(Clock::duration value) {
  return static_cast<long>(std::max<long long>(1, duration_cast<seconds>(value).count()));
}

}  // namespace

// One exchange, shared by the caller (through the response body) and the
// driver thread. The easy handle and everything libcurl points into are
// touched by the driver only once the exchange is submitted.
struct CurlTransport::Exchange {
  Exchange(Context context, std::size_t bufferLimit, std::size_t headerLimit)
      : ctx(std::move(context)), bufferLimit(bufferLimit), headerLimit(headerLimit) {}

  const Context ctx;
  const std::size_t bufferLimit;
  const std::size_t headerLimit;
  HeaderList requestHeaders;
  std::string requestBody;  // libcurl reads it in place
  std::optional<Clock::time_point> headDeadline;
  char errorText[CURL_ERROR_SIZE] = {};
  // After everything it points into, so that it is destroyed first.
  EasyHandle easy;
  Context::Subscription cancelWatch;

  std::mutex mu;  // guards the members below; leaf lock
  std::condition_variable changed;
  bool headReady = false;
  bool finished = false;
  std::optional<Failure> failure;
  int status = 0;
  Headers headers;
  std::size_t headerBytes = 0;
  std::string buffer;  // body bytes from readPos on are unread
  std::size_t readPos = 0;
  bool paused = false;  // the transfer waits for the reader to make room
  bool resumeRequested = false;
  bool readerWaiting = false;

  [[nodiscard]] std::size_t buffered() const { return buffer.size() - readPos; }

  // Called with mu held.
  void finish(std::optional<Failure> reason) {
    if (finished) return;
    finished = true;
    if (!failure) failure = std::move(reason);
    if (!headReady && !failure) failure = Failure{FailureKind::network, "no response head"};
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
    if (multi_) {
      curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, settings.maxIdleConnections);
      thread_ = std::thread([this] { run(); });
    }
  }

  ~Driver() { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] bool submit(std::shared_ptr<Exchange> exchange) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (stopping_ || !multi_) return false;
      added_.push_back(std::move(exchange));
    }
    curl_multi_wakeup(multi_.get());
    return true;
  }

  void abort(const std::shared_ptr<Exchange>& exchange) { post(aborted_, exchange); }
  void resume(const std::shared_ptr<Exchange>& exchange) { post(resumed_, exchange); }

 private:
  void post(std::vector<std::shared_ptr<Exchange>>& queue,
            const std::shared_ptr<Exchange>& exchange) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (stopping_) return;
      queue.push_back(exchange);
    }
    curl_multi_wakeup(multi_.get());
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Exchange>> added, aborted, resumed;
      {
        std::lock_guard<std::mutex> guard(mu_);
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
      std::lock_guard<std::mutex> guard(exchange->mu);
      exchange->finish(Failure{FailureKind::network, "transport closed"});
    }
    active_.clear();
  }

  void start(std::shared_ptr<Exchange> exchange) {
    CURL* easy = exchange->easy.get();
    if (auto error = exchange->ctx.err()) {
      std::lock_guard<std::mutex> guard(exchange->mu);
      exchange->finish(contextFailure(*error));
      return;
    }
    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      std::lock_guard<std::mutex> guard(exchange->mu);
      exchange->finish(Failure{FailureKind::network, "cannot start transfer"});
      return;
    }
    active_.emplace(easy, std::move(exchange));
  }

  // Ends a transfer before libcurl is done with it; its connection is closed,
  // not reused. Nothing happens for one that has already ended.
  void remove(Exchange& exchange, Failure reason) {
    auto found = active_.find(exchange.easy.get());
    if (found == active_.end()) return;
    auto keep = std::move(found->second);
    active_.erase(found);
    curl_multi_remove_handle(multi_.get(), keep->easy.get());
    std::lock_guard<std::mutex> guard(keep->mu);
    keep->finish(std::move(reason));
  }

  void unpause(Exchange& exchange) {
    if (!active_.contains(exchange.easy.get())) return;
    {
      std::lock_guard<std::mutex> guard(exchange.mu);
      exchange.resumeRequested = false;
      if (!exchange.paused) return;
      exchange.paused = false;
    }
    // May deliver held-back data through the write callback at once.
    curl_easy_pause(exchange.easy.get(), CURLPAUSE_CONT);
  }

  void enforceDeadlines() {
    auto now = Clock::now();
    std::vector<std::pair<Exchange*, Failure>> expired;
    for (auto& [easy, exchange] : active_) {
      if (auto error = exchange->ctx.err()) {
        expired.emplace_back(exchange.get(), contextFailure(*error));
      } else if (exchange->headDeadline && now >= *exchange->headDeadline) {
        std::lock_guard<std::mutex> guard(exchange->mu);
        if (!exchange->headReady) {
          expired.emplace_back(exchange.get(),
                               Failure{FailureKind::timeout, "no response head in time"});
        }
      }
    }
    for (auto& [exchange, reason] : expired) remove(*exchange, std::move(reason));
  }

  void collectFinished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = active_.find(message->easy_handle);
      if (found == active_.end()) continue;
      auto exchange = std::move(found->second);
      active_.erase(found);
      CURLcode code = message->data.result;  // read before the handle is removed
      curl_multi_remove_handle(multi_.get(), exchange->easy.get());
      std::lock_guard<std::mutex> guard(exchange->mu);
      if (code == CURLE_OK) {
        exchange->finish(std::nullopt);
      } else {
        exchange->finish(failureFromCurl(code, exchange->errorText));
      }
    }
  }

  // Wakes up in time for the nearest deadline; libcurl shortens the wait
  // further for its own timers, and wakeups end it at once.
  int pollTimeoutMs() const {
    auto now = Clock::now();
    auto wait = milliseconds(1000);
    auto consider = [&](std::optional<Clock::time_point> deadline) {
      if (deadline) {
        wait = std::min(wait, duration_cast<milliseconds>(*deadline - now) + milliseconds(1));
      }
    };
    for (const auto& [easy, exchange] : active_) {
      consider(exchange->ctx.deadline());
      consider(exchange->headDeadline);
    }
    return static_cast<int>(std::max<long long>(0, wait.count()));
  }

  MultiHandle multi_;
  std::thread thread_;
  std::unordered_map<CURL*, std::shared_ptr<Exchange>> active_;  // driver thread only

  std::mutex mu_;  // guards the command queues and stopping_; leaf lock
  bool stopping_ = false;
  std::vector<std::shared_ptr<Exchange>> added_;
  std::vector<std::shared_ptr<Exchange>> aborted_;
  std::vector<std::shared_ptr<Exchange>> resumed_;
};

namespace {

using Exchange = CurlTransport::Exchange;
using Driver = CurlTransport::Driver;

size_t onHeaderLine(char* data, size_t size, size_t count, void* userData) {
  auto& exchange = *static_cast<Exchange*>(userData);
  std::string_view line(data, size * count);
  std::lock_guard<std::mutex> guard(exchange.mu);
  if (exchange.headReady) return line.size();  // trailers
  exchange.headerBytes += line.size();
  if (exchange.headerBytes > exchange.headerLimit) {
    exchange.failure = Failure{FailureKind::network, "response head too large"};
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx answer may have come before it.
    exchange.headers = Headers();
    auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    exchange.status = status;
    return line.size();
  }
  auto content = trimmed(line);
  if (content.empty()) {
    if (exchange.status >= 200) {
      exchange.headReady = true;
      exchange.changed.notify_all();
    }
    return line.size();
  }
  if ((line.front() == ' ' || line.front() == '\t') && !exchange.headers.empty()) {
    return line.size();  // obsolete line folding: not worth keeping
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return line.size();
  exchange.headers.add(std::string(trimmed(content.substr(0, colon))),
                       std::string(trimmed(content.substr(colon + 1))));
  return line.size();
}

size_t onBodyData(char* data, size_t size, size_t count, void* userData) {
  auto& exchange = *static_cast<Exchange*>(userData);
  auto length = size * count;
  std::lock_guard<std::mutex> guard(exchange.mu);
  if (exchange.buffered() >= exchange.bufferLimit) {
    exchange.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (exchange.readPos > 0 && exchange.buffer.size() + length > exchange.buffer.capacity()) {
    exchange.buffer.erase(0, exchange.readPos);
    exchange.readPos = 0;
  }
  exchange.buffer.append(data, length);
  if (exchange.readerWaiting) exchange.changed.notify_all();
  return length;
}

class CurlBody final : public Body {
 public:
  CurlBody(std::shared_ptr<Driver> driver, std::shared_ptr<Exchange> exchange)
      : driver_(std::move(driver)), exchange_(std::move(exchange)) {}
  ~CurlBody() override { close(); }

  Result<std::size_t> read(char* destination, std::size_t size) override {
    if (!exchange_) return std::unexpected(Failure{FailureKind::network, "body closed"});
    auto& exchange = *exchange_;
    std::unique_lock<std::mutex> lock(exchange.mu);
    exchange.readerWaiting = true;
    auto waited = exchange.ctx.wait(lock, exchange.changed,
                                    [&] { return exchange.buffered() > 0 || exchange.finished; });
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
      std::lock_guard<std::mutex> guard(exchange_->mu);
      done = exchange_->finished;
    }
    if (!done) driver_->abort(exchange_);
    exchange_.reset();
  }

 private:
  std::shared_ptr<Driver> driver_;
  std::shared_ptr<Exchange> exchange_;
};

bool isBodyMethod(const Request& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
         request.method == "PATCH";
}

// Request text goes to the wire as it is: a line break in a header value (a
// pasted cookie, say) would start a header line of its author's choosing.
bool fitsTheWire(const Request& request) {
  constexpr std::string_view kLineBreaks("\r\n\0", 3);
  if (!isHttpToken(request.method)) return false;
  for (const auto& [name, value] : request.headers) {
    if (!isHttpToken(name) || value.find_first_of(kLineBreaks) != std::string::npos) return false;
  }
  return true;
}

HeaderList buildHeaderList(const Request& request) {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    if (auto* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise add headers of its own that nobody asked for.
  if (!request.headers.contains("Accept")) append("Accept:");
  if (!request.headers.contains("Expect")) append("Expect:");
  if (isBodyMethod(request) && !request.headers.contains("Content-Type")) append("Content-Type:");
  return HeaderList(list);
}

Result<void> configure(Exchange& exchange, const Request& request,
                       const CurlTransportSettings& settings) {
  if (!fitsTheWire(request)) {
    return std::unexpected(Failure{FailureKind::invalidArgument, "request text breaks a line"});
  }
  CURL* easy = exchange.easy.get();
  auto ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&exchange));
  if (curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    return std::unexpected(Failure{FailureKind::invalidArgument, "unusable URL"});
  }
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  // Removing a transfer whose name lookup still runs would otherwise wait for
  // the resolver thread, on the driver thread that serves every exchange.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_ERRORBUFFER, exchange.errorText);
  set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  set(CURLOPT_WRITEFUNCTION, &onBodyData);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(duration_cast<milliseconds>(settings.connectTimeout).count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, wholeSeconds(settings.tcpKeepAlive));
  set(CURLOPT_TCP_KEEPINTVL, wholeSeconds(settings.tcpKeepAlive));
  set(CURLOPT_MAXAGE_CONN, wholeSeconds(settings.idleConnectionLifetime));
  set(CURLOPT_HTTP_VERSION, settings.http2OverTls ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                                  : static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_BUFFERSIZE, 1024L * 1024);
  if (settings.extraCaCertificatesPem) {
    curl_blob blob{const_cast<char*>(settings.extraCaCertificatesPem->data()),
                   settings.extraCaCertificatesPem->size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!request.headers.contains("User-Agent"))
    set(CURLOPT_USERAGENT, settings.defaultUserAgent.c_str());

  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (isBodyMethod(request)) {
    exchange.requestBody = request.body;
    set(CURLOPT_POSTFIELDS, exchange.requestBody.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.requestBody.size()));
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  exchange.requestHeaders = buildHeaderList(request);
  set(CURLOPT_HTTPHEADER, exchange.requestHeaders.get());
  if (!ok) return std::unexpected(Failure{FailureKind::invalidArgument, "cannot build request"});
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
  auto exchange =
      std::make_shared<Exchange>(ctx, settings_.bodyBufferBytes, settings_.maxResponseHeaderBytes);
  exchange->easy.reset(curl_easy_init());
  if (!exchange->easy) return std::unexpected(Failure{FailureKind::network, "no transfer handle"});
  if (auto configured = configure(*exchange, request, settings_); !configured) {
    return std::unexpected(configured.error());
  }
  exchange->buffer.reserve(settings_.bodyBufferBytes + CURL_MAX_WRITE_SIZE);
  if (settings_.responseHeaderTimeout) {
    exchange->headDeadline = Clock::now() + *settings_.responseHeaderTimeout;
  }
  std::weak_ptr<Exchange> weakExchange = exchange;
  std::weak_ptr<Driver> weakDriver = driver_;
  exchange->cancelWatch = ctx.onCancel([weakExchange, weakDriver] {
    auto alive = weakExchange.lock();
    auto driver = weakDriver.lock();
    if (alive && driver) driver->abort(alive);
  });
  if (!driver_->submit(exchange)) {
    return std::unexpected(Failure{FailureKind::network, "transport closed"});
  }

  std::unique_lock<std::mutex> lock(exchange->mu);
  auto waited =
      ctx.wait(lock, exchange->changed, [&] { return exchange->headReady || exchange->finished; });
  if (!waited) {
    lock.unlock();
    driver_->abort(exchange);
    return std::unexpected(contextFailure(waited.error()));
  }
  if (!exchange->headReady) return std::unexpected(*exchange->failure);
  Response response;
  response.status = exchange->status;
  response.headers = std::move(exchange->headers);  // complete: later lines are trailers
  response.request = request;
  lock.unlock();
  response.body = std::make_unique<CurlBody>(driver_, std::move(exchange));
  return response;
}

}  // namespace nimbrel::net

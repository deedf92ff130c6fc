// What the libcurl transports share: owners of libcurl's handles, the one
// mapping of its result codes, a request set onto an easy handle, and the
// reading of a response head from its header lines.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/net/connection_settings.h"
#include "nimbrel/net/http_message.h"

namespace nimbrel::net {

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

void initCurlOnce();

// The one place a libcurl result becomes one of ours.
[[nodiscard]] Failure failureFromCurl(CURLcode code, const char* detail);

// Whether `Value` is a function that libcurl would call back and that may
// throw; libcurl is C, and no exception may unwind through it.
template <class Value>
inline constexpr bool kThrowingCallback = false;
template <class Returned, class... Arguments>
inline constexpr bool kThrowingCallback<Returned (*)(Arguments...)> = true;

// Sets options on an easy handle and remembers whether every one took.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  template <class Value>
  void set(CURLoption option, Value value) {
    static_assert(!kThrowingCallback<Value>, "a libcurl callback must be noexcept");
    ok_ = ok_ && curl_easy_setopt(easy_, option, value) == CURLE_OK;
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  CURL* easy_;
  bool ok_ = true;
};

// How long a transport's poll of its multi handle may wait: until the nearest
// deadline it is shown, and a second at most. libcurl shortens the wait
// further for its own timers, and a wake-up or a cancel ends it at once.
class PollTimeout {
 public:
  void consider(std::optional<Clock::time_point> deadline);
  [[nodiscard]] int milliseconds() const;

 private:
  Clock::time_point now_ = Clock::now();
  Clock::duration wait_ = std::chrono::seconds(1);
};

// What libcurl reads in place while the transfer runs; it must outlive it.
struct EasyRequestStorage {
  HeaderList headers;
  std::string body;
  char errorText[CURL_ERROR_SIZE] = {};
};

// Sets `request` onto `easy`: URL, method, body, headers and the connection
// options, HTTP/2 offered over TLS or not, and libcurl's receive buffer; the
// caller adds its callbacks. Request text that would break a line on the
// wire, or a URL libcurl refuses, is invalidArgument.
[[nodiscard]] Result<void> setRequest(CURL* easy, const Request& request,
                                      const ConnectionSettings& connection, bool http2OverTls,
                                      std::size_t receiveBytes, EasyRequestStorage& storage);

// Builds the final response head from the header lines libcurl hands over,
// interim 1xx heads and trailers left out.
class ResponseHeadReader {
 public:
  explicit ResponseHeadReader(std::size_t limit) : limit_(limit) {}

  // False when the head passes its size limit: the transfer must stop.
  [[nodiscard]] bool addLine(std::string_view line);

  [[nodiscard]] bool complete() const { return complete_; }
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] const Headers& headers() const { return headers_; }
  [[nodiscard]] Headers takeHeaders() { return std::move(headers_); }

 private:
  std::size_t limit_;
  std::size_t bytes_ = 0;
  bool complete_ = false;
  int status_ = 0;
  Headers headers_;
};

}  // namespace nimbrel::net

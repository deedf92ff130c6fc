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

// How an easy handle reaches its server, whichever transport drives it.
struct EasyOptions {
  Clock::duration connectTimeout;
  Clock::duration tcpKeepAlive;
  Clock::duration idleConnectionLifetime;
  bool http2OverTls = false;
  long receiveBytes = 0;  // libcurl's receive buffer (CURLOPT_BUFFERSIZE)
  const std::string* defaultUserAgent = nullptr;
  const std::string* extraCaCertificatesPem = nullptr;
};

// The options of a transport's settings, which name them alike.
template <class Settings>
[[nodiscard]] EasyOptions easyOptions(const Settings& settings, bool http2OverTls) {
  return {
      .connectTimeout = settings.connectTimeout,
      .tcpKeepAlive = settings.tcpKeepAlive,
      .idleConnectionLifetime = settings.idleConnectionLifetime,
      .http2OverTls = http2OverTls,
      .receiveBytes = settings.receiveBytes,
      .defaultUserAgent = &settings.defaultUserAgent,
      .extraCaCertificatesPem =
          settings.extraCaCertificatesPem ? &*settings.extraCaCertificatesPem : nullptr,
  };
}

// What libcurl reads in place while the transfer runs; it must outlive it.
struct EasyRequestStorage {
  HeaderList headers;
  std::string body;
  char errorText[CURL_ERROR_SIZE] = {};
};

// Sets `request` onto `easy`: URL, method, body, headers and the connection
// options; the caller adds its callbacks. Request text that would break a
// line on the wire, or a URL libcurl refuses, is invalidArgument.
[[nodiscard]] Result<void> setRequest(CURL* easy, const Request& request,
                                      const EasyOptions& options, EasyRequestStorage& storage);

// Builds the final response head from the header lines libcurl hands over,
// interim 1xx heads and trailers left out.
class ResponseHeadReader {
 public:
  explicit ResponseHeadReader(std::size_t limit) : limit_(limit) {}

  // False when the head passes its size limit: the transfer must stop.
  [[nodiscard]] bool addLine(std::string_view line);

  [[nodiscard]] bool complete() const { return complete_; }
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] Headers takeHeaders() { return std::move(headers_); }

 private:
  std::size_t limit_;
  std::size_t bytes_ = 0;
  bool complete_ = false;
  int status_ = 0;
  Headers headers_;
};

}  // namespace nimbrel::net

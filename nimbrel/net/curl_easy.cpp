#include "nimbrel/net/curl_easy.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "nimbrel/net/ascii.h"

namespace nimbrel::net {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

long wholeSeconds(Clock::duration value) {
  return static_cast<long>(std::max<long long>(1, duration_cast<seconds>(value).count()));
}

bool isBodyMethod(const Request& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
         request.method == "PATCH";
}

// Request text goes to the wire as it is: a line break in a header value (a
// pasted cookie, say) would start a header line of its author's choosing, and
// peers refuse or cut a value at other control bytes.
bool fitsTheWire(const Request& request) {
  if (!isHttpToken(request.method)) return false;
  for (const auto& [name, value] : request.headers) {
    if (!isHttpToken(name) || !isFieldValue(value)) return false;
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

// libcurl keeps the trust store it built from its CA bundle for the later
// connections of a multi handle, but only when no CA directory is set beside
// the bundle; builds that name both (Debian's) put the same certificates in
// each. Building the store is most of the cost of a new TLS connection.
bool buildNamesBundleAndDirectory() {
  static const bool both = [] {
    const auto* info = curl_version_info(CURLVERSION_NOW);
    return info->cainfo != nullptr && info->capath != nullptr;
  }();
  return both;
}

// The TLS backend the build names (NIMBREL_TLS_BACKEND), selected before
// libcurl starts, the only time it can be. On macOS it is the one that
// verifies against the system's trust settings, keychain included (see
// scripts/macos/check-trust-store). A build naming one its libcurl lacks stops
// at once: another backend's trust store would accept what the user never
// trusted, or refuse what they did.
void selectTlsBackend() {
#ifdef NIMBREL_TLS_BACKEND
  if (curl_global_sslset(CURLSSLBACKEND_NONE, NIMBREL_TLS_BACKEND, nullptr) != CURLSSLSET_OK) {
    std::fputs("libcurl has no TLS backend " NIMBREL_TLS_BACKEND "\n", stderr);
    std::abort();
  }
#endif
}

}  // namespace

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    selectTlsBackend();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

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

Result<void> setRequest(CURL* easy, const Request& request, const ConnectionSettings& connection,
                        bool http2OverTls, std::size_t receiveBytes, EasyRequestStorage& storage) {
  if (!fitsTheWire(request)) {
    return std::unexpected(
        Failure{FailureKind::invalidArgument, "request text cannot go on the wire"});
  }
  if (curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    return std::unexpected(Failure{FailureKind::invalidArgument, "unusable URL"});
  }
  EasyOptions options(easy);
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_NOSIGNAL, 1L);
  // Removing a transfer whose name lookup still runs would otherwise wait for
  // the resolver thread, holding up the thread that drives the transfer.
  options.set(CURLOPT_QUICK_EXIT, 1L);
  options.set(CURLOPT_ERRORBUFFER, storage.errorText);
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  options.set(CURLOPT_CONNECTTIMEOUT_MS,
              static_cast<long>(duration_cast<milliseconds>(connection.connectTimeout).count()));
  options.set(CURLOPT_TCP_KEEPALIVE, 1L);
  options.set(CURLOPT_TCP_KEEPIDLE, wholeSeconds(connection.tcpKeepAlive));
  options.set(CURLOPT_TCP_KEEPINTVL, wholeSeconds(connection.tcpKeepAlive));
  options.set(CURLOPT_MAXAGE_CONN, wholeSeconds(connection.idleConnectionLifetime));
  options.set(CURLOPT_HTTP_VERSION, http2OverTls ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                                 : static_cast<long>(CURL_HTTP_VERSION_1_1));
  options.set(CURLOPT_BUFFERSIZE, static_cast<long>(receiveBytes));
  if (buildNamesBundleAndDirectory()) options.set(CURLOPT_CAPATH, nullptr);
  if (connection.extraCaCertificatesPem) {
    curl_blob blob{const_cast<char*>(connection.extraCaCertificatesPem->data()),
                   connection.extraCaCertificatesPem->size(), CURL_BLOB_COPY};
    options.set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!request.headers.contains("User-Agent")) {
    options.set(CURLOPT_USERAGENT, connection.defaultUserAgent.c_str());
  }

  if (request.method == "HEAD") {
    options.set(CURLOPT_NOBODY, 1L);
  } else if (isBodyMethod(request)) {
    storage.body = request.body;
    options.set(CURLOPT_POSTFIELDS, storage.body.data());
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(storage.body.size()));
    if (request.method != "POST") options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  storage.headers = buildHeaderList(request);
  options.set(CURLOPT_HTTPHEADER, storage.headers.get());
  if (!options.ok()) {
    return std::unexpected(Failure{FailureKind::invalidArgument, "cannot build request"});
  }
  return {};
}

void PollTimeout::consider(std::optional<Clock::time_point> deadline) {
  if (deadline)
    wait_ = std::min<Clock::duration>(wait_, *deadline - now_ + std::chrono::milliseconds(1));
}

int PollTimeout::milliseconds() const {
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(wait_);
  return static_cast<int>(std::max<long long>(0, wait.count()));
}

bool ResponseHeadReader::addLine(std::string_view line) {
  if (complete_) return true;  // trailers
  bytes_ += line.size();
  if (bytes_ > limit_) return false;
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx answer may have come before it.
    headers_ = Headers();
    auto space = line.find(' ');
    status_ = 0;
    if (space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status_);
    }
    return true;
  }
  auto content = trimmed(line);
  if (content.empty()) {
    complete_ = status_ >= 200;
    return true;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
    return true;  // obsolete line folding: not worth keeping
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return true;
  headers_.add(std::string(trimmed(content.substr(0, colon))),
               std::string(trimmed(content.substr(colon + 1))));
  return true;
}

}  // namespace nimbrel::net

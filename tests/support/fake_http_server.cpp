/*
 * Runs an HTTP/1.1 server on a loopback port, with TLS if asked, that answers from programmed
 * routes and misbehaves on request: stalls, resets, early closes, slow pieces, stray bytes. One
 * thread accepts connections and starts a thread per connection, which reads a request, records
 * it, picks a Reply through a handler and writes it, until the connection ends. Tests call in from
 * their own threads, so the records, routes and counters they share with the connection threads
 * sit behind one mutex, with a condition variable for the waiting calls. Routes can be added or
 * replaced while the server runs. Destruction stops and joins the threads before it reports
 * problems.
 */
#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "nimbrel/net/context.h"
#include "nimbrel/net/posix.h"
#include "tests/support/problem_report.h"
#include "tests/support/server_connection.h"
#include "tests/support/sockets.h"
#include "tests/support/test_certificate.h"

namespace nimbrel::test_support {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A request head over this limit is answered with 431, and the connection is closed.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Bounds a piece in pieceSize() and sizes the pattern buffer with it. A slice starts at most 88
// bytes in, so a full piece still fits in kMaxPiece + 89 bytes.
constexpr std::size_t kMaxPiece = 1024 * 1024;
constexpr unsigned kPatternPeriod = 89;  // prime, and '!' + 88 is still printable

// The pattern from offset 0, long enough that any piece starting at any phase
// of the period is one contiguous slice.
const std::string& patternBuffer() {
  // Built on first use; the language makes that initialization safe when several connection
  // threads arrive together.
  static const std::string buffer = generatedBytes(0, kMaxPiece + kPatternPeriod);
  return buffer;
}

// Reads errno, so it must be called straight after the call that failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fake HTTP server: " + what + ": " + std::strerror(errno));
}

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that a later
// failure is not described by a leftover entry.
[[noreturn]] void failTls(const std::string& what) {
  char detail[256] = "no OpenSSL error queued";
  if (auto code = ERR_get_error()) ERR_error_string_n(code, detail, sizeof detail);
  ERR_clear_error();
  throw std::runtime_error("fake HTTP server: " + what + ": " + detail);
}

// Offers HTTP/1.1 only, so clients that would prefer h2 settle on it.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned inLength, void*) {
  // ALPN wire form: each name follows its length in one byte, here 8 for "http/1.1".
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // Without a common protocol the function still sets its output, so the result must be tested
  // before the choice is used. NOACK then lets the handshake go on with no protocol agreed.
  if (SSL_select_next_proto(&chosen, outLength, kHttp11, sizeof kHttp11, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The caller owns the returned context. Until the release at the end, each object is held by a
// smart pointer, so a throw on the way frees them all.
SSL_CTX* makeTlsContext(const TestCertificate& certificate) {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) failTls("creating the TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);

  // A memory BIO reads the caller's bytes in place, so the certificate must outlive it.
  std::unique_ptr<BIO, void (*)(BIO*)> certBio(
      BIO_new_mem_buf(certificate.certificatePem.data(),
                      static_cast<int>(certificate.certificatePem.size())),
      BIO_free_all);
  std::unique_ptr<BIO, void (*)(BIO*)> keyBio(
      BIO_new_mem_buf(certificate.privateKeyPem.data(),
                      static_cast<int>(certificate.privateKeyPem.size())),
      BIO_free_all);
  if (!certBio || !keyBio) failTls("reading the certificate");
  std::unique_ptr<X509, void (*)(X509*)> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The context takes its own references to the certificate and key, so the local pointers may
  // free theirs afterwards. The last check refuses a key that does not belong to the certificate.
  if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    failTls("loading the certificate");
  }
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);
  return ctx.release();
}

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// Read failures that only mean the peer or the server went away.
bool isQuietEnd(const beast::error_code& ec) {
  // The bad_target code only lends its category here: a code from outside the HTTP parser, such as
  // a socket error, counts as quiet, while a parser error other than the two named is a problem to
  // report.
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec.category() != http::make_error_code(http::error::bad_target).category();
}

// Expects a code that isQuietEnd() has turned down; whatever is not a size limit is a malformed
// request.
unsigned statusForParseError(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// Records a request as it was sent. Beast's own fields container groups
// repeated names together, which would hide the order on the wire.
class RequestReader final : public http::basic_parser<true> {
 public:
  RequestReader(std::size_t headerLimit, std::size_t bodyLimit) {
    header_limit(static_cast<std::uint32_t>(headerLimit));
    body_limit(bodyLimit);
  }

  // Filled by the parser's callbacks. serve() moves it out after the read and from then on asks
  // the reader just for the verb and keep-alive.
  RecordedRequest request;
  // Kept beside the method's text so that serve() can recognize HEAD; a method Beast does not know
  // stays unknown here, while its text is still recorded.
  http::verb verb = http::verb::unknown;

  // Meaningful once the head has been parsed, since it searches the fields recorded so far.
  [[nodiscard]] bool expectsContinue() const {
    for (const auto& [name, value] : request.headers) {
      if (beast::iequals(name, "expect") && beast::iequals(value, "100-continue")) return true;
    }
    return false;
  }

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target,
                       int, beast::error_code&) override {
    verb = method;
    request.method = std::string(methodText);
    request.target = std::string(target);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // One entry for each field line, so repeated names stay separate and in the order received.
    request.headers.emplace_back(std::string(name), std::string(value));
  }
#if BOOST_VERSION >= 109000
  // A chunked body's trailer fields come here from Boost 1.90 on, and through
  // on_field_impl before: recorded alike, after the head's.
  void on_trailer_field_impl(http::field field, beast::string_view name, beast::string_view value,
                             beast::error_code& ec) override {
    on_field_impl(field, name, value, ec);
  }
#endif
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // The parser has already refused a length over the body limit.
    if (length) request.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    // The return value is the number of bytes consumed; the whole size tells the parser that
    // nothing is left to offer again.
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    // The parser has already removed the chunk framing, so a chunked body is recorded just as a
    // plain one would be.
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Chunk sizes are written in hexadecimal without a prefix: 4096 gives "1000".
std::string hex(std::uint64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// Waits `delay` on the connection; false when the wait was cut short (the
// server stopping or the peer gone).
bool pause(ServerConnection& conn, std::chrono::milliseconds delay) {
  // A delay of zero or less returns at once without parking, so it does not notice a stop or a
  // lost peer.
  return delay.count() <= 0 ||
         conn.park(Clock::now() + delay, nullptr) == ServerConnection::Wake::elapsed;
}

}  // namespace

// Cuts the query off: "/a?b=1" gives "/a", and a target without '?' comes back whole. The view
// points into target, so the request must outlive it.
std::string_view RecordedRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// Returns the first match, ignoring case; nullopt means the field is absent, which differs from
// present but empty.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) values.push_back(value);
  }
  return values;
}

// The byte depends on the offset alone, so any range can be checked without the bytes before it.
// Offset 100 gives 100 % 89 = 11, and '!' (33) plus 11 is ','.
char generatedByte(std::uint64_t offset) {
  return static_cast<char>('!' + offset % kPatternPeriod);
}

std::string generatedBytes(std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = generatedByte(offset + i);
  return bytes;
}

Reply Reply::redirect(unsigned status, std::string location) {
  return Reply(status).header("Location", std::move(location));
}

// Appends without replacing, so a repeated name is sent repeatedly. send() adds its own framing
// and Connection fields after these without looking for the same names here.
Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Replaces a generated body, as generatedBody() replaces a text: the later call wins.
Reply& Reply::body(std::string text) {
  text_ = std::move(text);
  generatedSize_.reset();
  return *this;
}

// The offset shifts the pattern, so a range answer can carry the bytes a full answer would have at
// that place.
Reply& Reply::generatedBody(std::uint64_t size, std::uint64_t offset) {
  text_.clear();
  generatedSize_ = size;
  generatedOffset_ = offset;
  return *this;
}

Reply& Reply::framing(Framing framing) {
  framing_ = framing;
  return *this;
}

Reply& Reply::pieceSize(std::size_t bytes) {
  // At least 1, because a piece of 0 bytes would keep sendBody() from advancing; at most
  // kMaxPiece, because a generated piece is a slice of the pattern buffer.
  pieceSize_ = std::clamp<std::size_t>(bytes, 1, kMaxPiece);
  return *this;
}

Reply& Reply::delayHead(std::chrono::milliseconds delay) {
  headDelay_ = delay;
  return *this;
}

Reply& Reply::delayPieces(std::chrono::milliseconds delay) {
  pieceDelay_ = delay;
  return *this;
}

Reply& Reply::resetBeforeHead() {
  resetBeforeHead_ = true;
  return *this;
}

// Counts body bytes without chunk framing. Zero resets right after the head, and a count beyond
// the body is cut to its size. An answer sent without a body, as to HEAD, does not get as far as
// this point.
Reply& Reply::resetAfter(std::uint64_t bodyBytes) {
  resetAt_ = bodyBytes;
  return *this;
}

Reply& Reply::closeAfter(std::uint64_t bodyBytes) {
  closeAt_ = bodyBytes;
  return *this;
}

Reply& Reply::stallBeforeHead() {
  stallBeforeHead_ = true;
  return *this;
}

// After a release the rest of the body follows, unless a reset or close is set for the same place.
Reply& Reply::stallAfter(std::uint64_t bodyBytes) {
  stallAt_ = bodyBytes;
  return *this;
}

Reply& Reply::closeConnection() {
  close_ = true;
  return *this;
}

// The bytes go out raw behind a complete answer, after the delay, and count as body bytes sent.
Reply& Reply::afterAnswer(std::string bytes, std::chrono::milliseconds delay) {
  afterAnswer_ = std::move(bytes);
  afterAnswerDelay_ = delay;
  return *this;
}

std::uint64_t Reply::bodySize() const {
  // Tests the optional, not the number, so a generated body of size 0 still counts as generated.
  return generatedSize_ ? *generatedSize_ : text_.size();
}

FakeHttpServer::FakeHttpServer(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    auto certificate = makeTestCertificate(options_.extraHostNames);
    tls_.reset(makeTlsContext(certificate));
    // Moved only after the context has been made, since makeTlsContext() reads the same PEM text.
    certificatePem_ = std::move(certificate.certificatePem);
  }

  if (!stop_.valid()) fail("stop pipe");
  listener_ = tcpSocket();
  // Non-blocking, because a connection reported by poll may be gone before accept; a blocking
  // accept would then hang and miss the stop signal.
  if (!listener_.valid() || !net::setNonBlockingCloseOnExec(listener_.get())) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() below reads back which one.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("bind");
  }
  if (::listen(listener_.get(), SOMAXCONN) != 0) fail("listen");
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("getsockname");
  }
  port_ = ntohs(address.sin_port);
  // Started last: the loop uses the listener and stop pipe set up above, and a throw after this
  // point would destroy a running std::thread, which ends the process.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop_.notify();
  // The acceptor goes first, so that no worker is added while the list is walked. The mutex must
  // not be held during these joins, because connection threads take it to finish.
  acceptor_.join();
  for (auto& worker : workers_) worker.thread.join();
  workers_.clear();

  std::lock_guard<std::mutex> guard(mu_);
  if (options_.strict && !problems_.empty()) {
    std::string report;
    for (const auto& problem : problems_) report += "\n  " + problem;
    reportServerProblems("fake HTTP server on port " + std::to_string(port_) +
                         " saw problems:" + report);
  }
}

std::string FakeHttpServer::url(std::string_view path, std::string_view host) const {
  std::string out = options_.tls ? "https://" : "http://";
  bool ipv6 = host.find(':') != std::string_view::npos;
  if (ipv6) out += '[';
  out += host;
  if (ipv6) out += ']';
  out += ':' + std::to_string(port_);
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

std::string FakeHttpServer::resolveEntry(std::string_view host) const {
  return std::string(host) + ':' + std::to_string(port_) + ":127.0.0.1";
}

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path),
     [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard<std::mutex> guard(mu_);
  auto same = [&](const Route& r) { return r.method == method && r.path == path; };
  // Keeps at most one route per method and path. The erase must come before the moves below,
  // because the predicate refers to both strings.
  routes_.erase(std::remove_if(routes_.begin(), routes_.end(), same), routes_.end());
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeHttpServer::otherwise(Handler handler) {
  std::lock_guard<std::mutex> guard(mu_);
  fallback_ = std::move(handler);
}

void FakeHttpServer::releaseStalls() {
  // A counter instead of a flag: stalls already under way see it change, while a later stall
  // starts from the new value and waits for the next release.
  releaseGeneration_.fetch_add(1);
}

void FakeHttpServer::stopStalling() {
  // Before the release: a stall that starts in between sees one or the other.
  stallsStopped_.store(true);
  releaseStalls();
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> guard(mu_);
  return requests_;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard<std::mutex> guard(mu_);
  return requests_.size();
}

std::uint64_t FakeHttpServer::connectionsAccepted() const {
  std::lock_guard<std::mutex> guard(mu_);
  return accepted_;
}

std::uint64_t FakeHttpServer::connectionsClosed() const {
  std::lock_guard<std::mutex> guard(mu_);
  return closed_;
}

std::size_t FakeHttpServer::mostAnswersAtOnce() const {
  std::lock_guard<std::mutex> guard(mu_);
  return mostAnswering_;
}

std::vector<std::string> FakeHttpServer::problems() const {
  std::lock_guard<std::mutex> guard(mu_);
  return problems_;
}

// The predicate runs with mu_ held, so it reads the fields directly and must not call the locking
// accessors. A change that can make one of the predicates true has to be followed by a notify on
// changed_.
template <class Predicate>
bool FakeHttpServer::waitUntil(std::chrono::milliseconds bound, Predicate ready) {
  std::unique_lock<std::mutex> lock(mu_);
  return net::Context::background().withTimeout(bound).wait(lock, changed_, ready).has_value();
}

// Counts from the server's start. A request is recorded before it is answered, so its answer may
// still be under way when this returns.
bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds bound) {
  return waitUntil(bound, [&] { return requests_.size() >= count; });
}

// Counts the stalls in progress now; released ones no longer count.
bool FakeHttpServer::waitForStalled(std::size_t count, std::chrono::milliseconds bound) {
  return waitUntil(bound, [&] { return stalled_ >= count; });
}

bool FakeHttpServer::waitForClosedConnections(std::uint64_t count,
                                              std::chrono::milliseconds bound) {
  return waitUntil(bound, [&] { return closed_ >= count; });
}

// Lets the answers under way finish, then starts mostAnswersAtOnce() afresh; on a timeout the old
// maximum stays. Send no new request until it returns, because the mutex is let go between the
// wait and the reset.
bool FakeHttpServer::settleAnswers(std::chrono::milliseconds bound) {
  if (!waitUntil(bound, [&] { return answering_.empty(); })) return false;
  std::lock_guard<std::mutex> guard(mu_);
  mostAnswering_ = 0;
  return true;
}

// Takes the mutex itself, so the caller must not hold it.
void FakeHttpServer::addProblem(std::string problem) {
  std::lock_guard<std::mutex> guard(mu_);
  problems_.push_back(std::move(problem));
}

void FakeHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.readFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      addProblem(std::string("poll on the listener failed: ") + std::strerror(errno));
      return;
    }
    // Checked before the listener, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) return;
    UniqueFd fd = acceptConnection(listener_.get());
    if (!fd.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        // These errors concern a single attempt or connection, so the loop goes back to poll.
        continue;
      }
      // Out of descriptors or memory: retrying would spin.
      addProblem(std::string("accept failed: ") + std::strerror(errno));
      return;
    }
    // Without TCP_NODELAY the kernel could hold back small pieces and join them, blurring the
    // piece sizes and delays a Reply asks for.
    int on = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::uint64_t ordinal = 0;
    {
      std::lock_guard<std::mutex> guard(mu_);
      // Ordinals start at 1 and are copied into each request, so a test can tell whether two
      // requests shared a connection.
      ordinal = ++accepted_;
    }
    changed_.notify_all();

    reapWorkers();
    // The thread keeps a reference to its entry, so the container must not move entries when
    // others come or go. No lock is needed: the accept thread alone uses the list until the
    // destructor has joined it.
    auto& worker = workers_.emplace_back();
    try {
      // The descriptor is released from its owner only once the thread exists; if the start
      // throws, the owner still closes it. Setting done is the thread's last act, so a join after
      // seeing it is short.
      worker.thread = std::thread([this, &worker, raw = fd.get(), ordinal] {
        serve(raw, ordinal);
        worker.done = true;
      });
      (void)fd.release();
    } catch (const std::system_error& e) {
      // Drops the entry that got no thread, which the destructor would otherwise try to join.
      workers_.pop_back();
      addProblem(std::string("cannot start a connection thread: ") + e.what());
    }
  }
}

void FakeHttpServer::reapWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeHttpServer::serve(int fd, std::uint64_t ordinal) {
  try {
    ServerConnection conn(fd, stop_.readFd(), tls_.get());
    if (conn.handshake()) {
      // Outlives the single request: bytes read beyond one request, as with pipelining, wait here
      // for the next.
      beast::flat_buffer buffer;
      for (;;) {
        // A parser handles one message, so each request gets a new one.
        RequestReader reader(kHeaderLimit, options_.requestBodyLimit);
        beast::error_code ec;
        // The head is read on its own because a client that sent "Expect: 100-continue" may hold
        // its body back until the interim answer arrives.
        http::read_header(conn, buffer, reader, ec);
        if (!ec && reader.expectsContinue()) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          boost::asio::const_buffer interim(kContinue.data(), kContinue.size());
          if (!conn.writeAll({&interim, 1})) break;
        }
        if (!ec) http::read(conn, buffer, reader, ec);
        if (ec) {
          // A client closing an idle connection is normal and goes unreported. After a parse error
          // the start of the next request is unknown, so the error answer closes the connection;
          // it was never counted as answering, hence the empty callback.
          if (!isQuietEnd(ec)) {
            addProblem("unreadable request: " + ec.message());
            (void)send(conn, Reply(statusForParseError(ec)).closeConnection(), false, false, [] {});
          }
          break;
        }

        RecordedRequest request = std::move(reader.request);
        request.connection = ordinal;
        {
          std::lock_guard<std::mutex> guard(mu_);
          // Recorded before the answer, so a client that has its reply will find its request in
          // requests().
          requests_.push_back(request);
        }
        changed_.notify_all();

        Reply reply = answer(request);
        {
          std::lock_guard<std::mutex> guard(mu_);
          answering_.push_back(&conn);
          // Leaves out answers whose client has gone but whose thread has not yet noticed, which
          // would inflate the maximum.
          auto stillThere = std::count_if(answering_.begin(), answering_.end(),
                                          [](const ServerConnection* c) { return !c->peerGone(); });
          mostAnswering_ = std::max(mostAnswering_, static_cast<std::size_t>(stillThere));
        }
        bool answering = true;
        // Takes this answer out of the count, once, however often it is called. send() calls it
        // just before the last bytes go out: were it called after, a client could have the whole
        // answer and start another request while this one still counted.
        const std::function<void()> ending = [&] {
          if (!std::exchange(answering, false)) return;
          {
            std::lock_guard<std::mutex> guard(mu_);
            std::erase(answering_, &conn);
          }
          changed_.notify_all();
        };
        // However the answer ends, even by an exception, the connection is no
        // longer counted when it goes.
        struct Ended {
          const std::function<void()>& ending;
          ~Ended() { ending(); }
        };
        Ended ended{ending};
        bool kept = send(conn, reply, reader.verb == http::verb::head, reader.keep_alive(), ending);
        ending();
        if (!kept) break;
      }
    }
  } catch (const std::exception& e) {
    // An exception leaving a thread's function would end the whole process, so it becomes a
    // problem instead.
    addProblem(std::string("connection failed: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> guard(mu_);
    // The connection object has left its scope by now, so a closed connection is counted after its
    // destruction.
    ++closed_;
  }
  changed_.notify_all();
}

Reply FakeHttpServer::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (const auto& route : routes_) {
      // A route containing '?' is compared with the whole target, others with the path: "/a"
      // matches "/a?x=1", while "/a?x=1" matches just that target.
      bool wholeTarget = route.path.find('?') != std::string::npos;
      if (route.method == request.method &&
          route.path == (wholeTarget ? std::string_view(request.target) : request.path())) {
        // Copied so that it can run after the mutex is let go: a handler may then call the
        // server's locking methods, and a route replaced meanwhile does no harm.
        handler = route.handler;
        break;
      }
    }
    if (!handler) handler = fallback_;
  }
  if (!handler) {
    addProblem("no route for " + request.method + " " + request.target);
    return Reply(404).body("no route\n");
  }
  try {
    return handler(request);
  } catch (const std::exception& e) {
    addProblem("handler for " + request.method + " " + request.target + " threw: " + e.what());
  } catch (...) {
    addProblem("handler for " + request.method + " " + request.target + " threw");
  }
  return Reply(500).body("handler failed\n");
}

// Returns true when the answer should go on and false when the wait ended for another reason,
// which ends the connection.
bool FakeHttpServer::stall(ServerConnection& conn) {
  // The generation must be read before the flag. In the other order, stopStalling() could run
  // entirely between the two reads, and this stall would wait for a release that had already
  // happened.
  auto generation = releaseGeneration_.load();
  if (stallsStopped_.load()) return true;
  {
    std::lock_guard<std::mutex> guard(mu_);
    ++stalled_;
  }
  changed_.notify_all();
  auto wake = conn.park(std::nullopt, [&] { return releaseGeneration_.load() != generation; });
  {
    std::lock_guard<std::mutex> guard(mu_);
    --stalled_;
  }
  changed_.notify_all();
  return wake == ServerConnection::Wake::released;
}

// Writes one answer; true when the connection stays open for another request.
bool FakeHttpServer::send(ServerConnection& conn, const Reply& reply, bool headRequest,
                          bool keepAlive, const std::function<void()>& ending) {
  if (!pause(conn, reply.headDelay_)) return false;
  if (reply.stallBeforeHead_ && !stall(conn)) return false;
  if (reply.resetBeforeHead_) {
    // Called before the reset, so that a client seeing it finds this answer no longer counted.
    ending();
    conn.reset();
    return false;
  }

  const unsigned status = reply.status_;
  // HTTP gives these statuses no body, so they get no framing field either, whatever the Reply
  // asks for.
  const bool bodyless = status / 100 == 1 || status == 204 || status == 304;
  const bool chunked = !bodyless && reply.framing_ == Reply::Framing::chunked;
  // With untilClose framing the end of the connection is what marks the end of the body, so it
  // cannot be kept open.
  const bool keepOpen =
      keepAlive && !reply.close_ && (bodyless || reply.framing_ != Reply::Framing::untilClose);

  // Written by hand: a value may hold what a well-behaved writer would refuse
  // (control bytes, more than 64 KiB).
  std::string headBytes = "HTTP/1.1 " + std::to_string(status) + " " +
                          std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n";
  auto addField = [&headBytes](std::string_view name, std::string_view value) {
    headBytes.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& [name, value] : reply.headers_) addField(name, value);
  // HEAD is not excluded: it gets the length that the body would have had.
  if (!bodyless && reply.framing_ == Reply::Framing::contentLength) {
    addField("Content-Length", std::to_string(reply.bodySize()));
  }
  if (chunked) addField("Transfer-Encoding", "chunked");
  if (!keepOpen) addField("Connection", "close");
  headBytes.append("\r\n");
  boost::asio::const_buffer headBuffer(headBytes.data(), headBytes.size());
  // With no body to follow, the head is the last part of the answer.
  if (headRequest || bodyless) ending();
  if (!conn.writeAll({&headBuffer, 1})) return false;
  if (!headRequest && !bodyless && !sendBody(conn, reply, chunked, ending)) return false;

  if (!reply.afterAnswer_.empty()) {
    if (!pause(conn, reply.afterAnswerDelay_)) return false;
    boost::asio::const_buffer extra(reply.afterAnswer_.data(), reply.afterAnswer_.size());
    if (!conn.writeAll({&extra, 1})) return false;
    bodyBytesSent_.fetch_add(reply.afterAnswer_.size());
  }
  return keepOpen;
}

bool FakeHttpServer::sendBody(ServerConnection& conn, const Reply& reply, bool chunked,
                              const std::function<void()>& ending) {
  const std::uint64_t size = reply.bodySize();
  // Cut to the body's size so that a point past the end still takes effect: stallAfter(500) on a
  // 200-byte body stalls at 200. An unset point stays empty and equals no offset.
  const auto stallAt =
      reply.stallAt_ ? std::optional(std::min(*reply.stallAt_, size)) : std::nullopt;
  const auto resetAt =
      reply.resetAt_ ? std::optional(std::min(*reply.resetAt_, size)) : std::nullopt;
  const auto closeAt =
      reply.closeAt_ ? std::optional(std::min(*reply.closeAt_, size)) : std::nullopt;
  std::uint64_t sent = 0;
  for (;;) {
    // At one offset the order is stall, reset, close. The points are tested before the end of the
    // body, so those at the very end are acted on too.
    if (stallAt == sent && !stall(conn)) return false;
    if (resetAt == sent) {
      (void)conn.drain();
      ending();
      conn.reset();
      return false;
    }
    if (closeAt == sent) return false;  // the connection's owner closes it in good order
    if (sent == size) break;
    // A piece stops at the next point ahead. With 1000 bytes, pieces of 400 and a stall at 500,
    // the pieces are 400 and 100, then the stall, then 400 and 100.
    std::uint64_t end = size;
    for (auto point : {stallAt, resetAt, closeAt}) {
      if (point && *point > sent) end = std::min(end, *point);
    }
    auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - sent, reply.pieceSize_));
    // The delay falls between pieces, not before the first.
    if (sent > 0 && !pause(conn, reply.pieceDelay_)) return false;

    // A generated piece is a slice of the shared buffer, begun at the right phase: offset 20 with
    // 100 bytes sent starts at 120 % 89 = 31.
    const char* data = reply.generatedSize_ ? patternBuffer().data() +
                                                  (reply.generatedOffset_ + sent) % kPatternPeriod
                                            : reply.text_.data() + sent;
    // A chunk of 16 bytes starts with "10" and a line break. Without chunking, the first and last
    // parts are empty, so one write serves both framings.
    std::string chunkHead = chunked ? hex(piece) + "\r\n" : std::string();
    std::array<boost::asio::const_buffer, 3> parts = {
        boost::asio::const_buffer(chunkHead.data(), chunkHead.size()),
        boost::asio::const_buffer(data, piece), boost::asio::const_buffer("\r\n", chunked ? 2 : 0)};
    // The last piece ends an unchunked answer; a chunked one ends with the closing chunk below. An
    // empty unchunked body sends no piece, and serve() ends the count after send() returns.
    if (!chunked && sent + piece == size) ending();
    if (!conn.writeAll(parts)) return false;
    sent += piece;
    bodyBytesSent_.fetch_add(piece);
  }
  if (!chunked) return true;
  // A chunk of size zero and an empty trailer mark the end of a chunked body; an early return
  // above leaves them out, so the client sees the body cut short.
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  boost::asio::const_buffer last(kLastChunk.data(), kLastChunk.size());
  ending();
  return conn.writeAll({&last, 1});
}

}  // namespace nimbrel::test_support

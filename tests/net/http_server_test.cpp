/*
 * Drives HttpServer over real loopback sockets: a small client writes raw request bytes, and Beast
 * parses what comes back. The fixture listens on a free port, runs serve() on a thread of its own
 * and shuts the server down after each test. Handlers run off the test's thread and meet it
 * through the fixture's signals, gate and flags: typically the test waits until a handler has
 * entered, changes something from outside, and then checks how the handler and the client fared.
 * Client reads and signal waits are bounded by kSafety.
 */
#include "nimbrel/net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "nimbrel/net/deadline_stream.h"
#include "nimbrel/net/tcp_listener.h"
#include "tests/support/joining_thread.h"
#include "tests/support/sockets.h"

namespace nimbrel::net {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Response = http::response<http::string_body>;

// Only a misbehaving server ever makes a test wait this long: it turns a hang
// into a failure.
constexpr auto kSafety = 10s;

// A descriptor connected to the server, or minus the errno of the attempt.
int connectTo(std::uint16_t port) {
  // release() takes the descriptor out of its owner, so the failing branch below has to close it
  // by hand.
  int fd = test_support::tcpSocket().release();
  if (fd < 0) return -errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close() may overwrite errno.
    int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

// Requests go out as raw bytes, so a test can send broken or pipelined ones; answers are read one
// at a time through a parser.
class Client {
 public:
  explicit Client(std::uint16_t port) : stream_(connectTo(port)) {}

  bool connected() const { return stream_.isOpen(); }

  void send(std::string_view raw) {
    beast::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(raw.data(), raw.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // `head` tells the parser that no body follows whatever the fields declare, as in an answer to
  // HEAD; without it the read would wait for bytes that never come. On failure `ec` is set and
  // whatever had been parsed is returned.
  Response read(beast::error_code& ec, bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    stream_.setReadDeadline(Clock::now() + kSafety);
    http::read(stream_, buffer_, parser, ec);
    return parser.release();
  }

  Response read(bool head = false) {
    beast::error_code ec;
    auto response = read(ec, head);
    EXPECT_FALSE(ec) << ec.message();
    return response;
  }

  // The raw bytes of whatever arrives next, up to `n`.
  std::string readSome(std::size_t n) {
    // This reads from the stream and passes over buffer_, so it would miss bytes that an earlier
    // read() left there. Use it before any such read.
    std::string bytes(n, '\0');
    stream_.setReadDeadline(Clock::now() + kSafety);
    beast::error_code ec;
    bytes.resize(stream_.read_some(boost::asio::buffer(bytes), ec));
    EXPECT_FALSE(ec) << ec.message();
    return bytes;
  }

  // True when the server closes the connection without sending anything more.
  bool closedByServer() {
    // Bytes left over from the last answer count as something more that was sent.
    if (buffer_.size() != 0) return false;
    char byte;
    stream_.setReadDeadline(Clock::now() + kSafety);
    beast::error_code ec;
    auto n = stream_.read_some(boost::asio::buffer(&byte, 1), ec);
    // A reset counts as closed too: TCP sends one when a socket is closed with input still unread.
    // A deadline that passes gives a different error, and so false.
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
  }

  void shutdownWrite() { stream_.shutdownWrite(); }

  // Sends `piece` up to `times` times, stopping quietly once the server
  // refuses more. Safe beside a read on another thread: they share only the
  // descriptor.
  void sendUntilRefused(const std::string& piece, int times) {
    // Unlike in send(), an error here is the expected end and is not reported as a failure.
    beast::error_code ec;
    for (int i = 0; i < times && !ec; ++i) {
      boost::asio::write(stream_, boost::asio::buffer(piece), ec);
    }
  }

  void close() { stream_.close(); }

 private:
  DeadlineStream stream_;
  // Bytes received past the end of one answer wait here for the next read(), which is how
  // pipelined answers are told apart.
  beast::flat_buffer buffer_;
};

// Counts events a handler reports to the test.
class Signal {
 public:
  void notify() {
    std::lock_guard<std::mutex> guard(mu_);
    ++count_;
    cv_.notify_all();
  }
  // The count is never reset, so `count` covers all events since the test began: waitFor(3) after
  // waitFor(1) needs two more, not three. False when kSafety passed first.
  [[nodiscard]] bool waitFor(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kSafety, [&] { return count_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Lets a handler block until the test opens it, or until its context ends.
class Gate {
 public:
  // Succeeds once the gate is open, and gives the context's error when that ends first. An opened
  // gate stays open, so later calls go straight through.
  std::expected<void, ContextError> pass(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    return ctx.wait(lock, cv_, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Gives echo a text for the failure kinds these tests tell apart; the others share one name.
std::string kindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::tooLarge:
      return "tooLarge";
    case FailureKind::timeout:
      return "timeout";
    case FailureKind::malformed:
      return "malformed";
    case FailureKind::cancelled:
      return "cancelled";
    default:
      return "other";
  }
}

// Answers with what it saw: the body read under the limit in X-Limit, or the
// failure kind; path and query in headers.
void echo(ServerRequest& request, ResponseWriter& response) {
  // 1 MiB unless the request carries X-Limit.
  std::size_t limit = 1 << 20;
  if (auto text = request.header("x-limit")) limit = std::stoul(std::string(*text));
  // Set before the body is read, so that a failure answer carries them as well.
  response.headers().set("X-Path", request.path());
  response.headers().set("X-Query", request.query());
  auto body = request.readBody(limit);
  if (!body) {
    response.send(400, kindName(body.error().kind));
    return;
  }
  // A request without a body therefore gets its method and a trailing space, as in "GET ".
  response.send(200, std::string(request.method()) + " " + *body);
}

class HttpServerTest : public testing::Test {
 protected:
  void start(Handler handler, HttpServerSettings settings = {}, Handler overflow = {}) {
    // Port 0 lets the system choose a free one, so tests running side by side do not collide;
    // port_ then holds the real number.
    auto listener = TcpListener::open("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().detail;
    listener_ = std::make_unique<TcpListener>(std::move(*listener));
    port_ = listener_->port();
    server_ = std::make_unique<HttpServer>(std::move(handler), settings, std::move(overflow));
    // serve() blocks until shutdown, hence a thread of its own. It works on the fixture's listener
    // and server, which have to stay in place until it returns.
    served_ = std::async(std::launch::async, [this] { return server_->serve(*listener_); });
  }

  void TearDown() override {
    // start() may have failed, or not been called, before a server was made.
    if (!server_) return;
    // A deadline of now cuts whatever a test has left running.
    server_->shutdown(Clock::now());
    // A test that took the result with get() has left the future invalid, and waiting on it then
    // is not allowed.
    if (served_.valid()) {
      ASSERT_EQ(served_.wait_for(kSafety), std::future_status::ready);
    }
    server_.reset();
  }

  Client connect() { return Client(port_); }

  // What handlers share with the test; declared before the server so they
  // outlive its threads.
  Signal entered_;
  Signal finished_;
  Gate gate_;
  std::atomic<int> handled_ = 0;
  std::atomic<bool> wrote_ = false;
  // How a handler's wait at the gate ended. Tests read it only after something shows that the
  // handler is past that wait.
  std::expected<void, ContextError> waited_;

  std::unique_ptr<TcpListener> listener_;
  std::uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
  // Declared last so that it is destroyed first: the future of std::async waits in its destructor
  // for the thread, which still uses the members above.
  std::future<Result<void>> served_;
};

TEST_F(HttpServerTest, ServesPipelinedRequestsOnOneConnection) {
  start(echo);
  auto client = connect();
  // All three requests go out in one write. "hello" runs straight into "POST /c", so the second
  // body must end at exactly five bytes, and the chunks of 3 and 2 bytes must join to "abcde".
  client.send(
      "GET /a?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");

  auto first = client.read();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first["X-Path"], "/a");
  EXPECT_EQ(first["X-Query"], "x=1&y");
  EXPECT_EQ(first.body(), "GET ");
  EXPECT_TRUE(first.keep_alive());

  auto second = client.read();
  EXPECT_EQ(second["X-Path"], "/b");
  EXPECT_EQ(second.body(), "POST hello");

  auto third = client.read();
  EXPECT_EQ(third.body(), "POST abcde");
  EXPECT_FALSE(third.keep_alive());
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(HttpServerTest, KeepsOrClosesConnectionsAsAsked) {
  // The handler can ask for the close as well, by setting Connection on its answer.
  start([](ServerRequest& request, ResponseWriter& response) {
    if (request.path() == "/bye") response.headers().set("Connection", "close");
    response.send(200, "ok");
  });
  struct Case {
    const char* name;
    const char* request;
    bool stays;
    unsigned version;
  };
  const Case cases[] = {
      {"1.1 default", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, 11},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, 11},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", false, 10},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, 10},
      {"handler closes", "GET /bye HTTP/1.1\r\nHost: h\r\n\r\n", false, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    client.send(c.request);
    auto response = client.read();
    EXPECT_EQ(response.version(), c.version);
    // Beast works this out from the answer's version and Connection field, so a kept 1.0
    // connection has to be announced explicitly.
    EXPECT_EQ(response.keep_alive(), c.stays);
    if (c.stays) {
      // A second exchange shows that the connection really stays open and is not merely announced
      // as such.
      client.send(c.request);
      EXPECT_EQ(client.read().body(), "ok");
    } else {
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

// A request whose head is exactly `size` bytes long.
std::string headOfSize(std::size_t size) {
  // The fixed parts take 32 and 4 bytes, so a head of 16385 has 16349 bytes of padding. `size`
  // must be at least 36, or the subtraction wraps around.
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST_F(HttpServerTest, RefusesMalformedAmbiguousAndOversizedRequests) {
  // Counts the requests that get as far as a handler; none of the refused ones may.
  start([this](ServerRequest&, ResponseWriter& response) {
    ++handled_;
    response.send(200, "");
  });
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n", 400},
      {"bad length", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", 400},
      {"other version", "GET / HTTP/2.0\r\n\r\n", 400},
      // The body would otherwise be read as the next request.
      {"coding other than chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       400},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       400},
      {"coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      // Refused at once, not when the head's time runs out.
      {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", 400},
      {"a bare line feed in a head not yet ended", "GET / HTTP/1.1\r\nHost: h\n", 400},
      {"head one byte over the limit", headOfSize(16385), 431},
      {"target over the limit", "GET /" + std::string(16500, 'a') + " HTTP/1.1\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    client.send(c.request);
    auto response = client.read();
    EXPECT_EQ(response.result_int(), c.status);
    // After a request it cannot frame, the server has no way to tell where the next one would
    // start, so the connection has to end.
    EXPECT_FALSE(response.keep_alive());
    EXPECT_TRUE(client.closedByServer());
  }
  // This also covers the GET placed behind the gzip request: it was never taken for a request of
  // its own.
  EXPECT_EQ(handled_.load(), 0);

  // A head of exactly the limit is served, and so is HTTP/1.0 without Host.
  for (const std::string& request : {headOfSize(16384), std::string("GET / HTTP/1.0\r\n\r\n")}) {
    auto client = connect();
    client.send(request);
    EXPECT_EQ(client.read().result_int(), 200);
  }
}

TEST_F(HttpServerTest, RoutesAbsoluteFormTargetsByTheirPath) {
  start(echo);
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(port_) + "/health?x=1", "/health", "x=1"},
      {"HTTPS://h/a/b", "/a/b", ""},
      {"http://h?q", "/", "q"},
      {"http://h", "/", ""},
  };
  auto client = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    client.send("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto response = client.read();
    EXPECT_EQ(response["X-Path"], c.path);
    EXPECT_EQ(response["X-Query"], c.query);
  }
}

TEST_F(HttpServerTest, CutsSlowRequestsAndIdleConnections) {
  HttpServerSettings settings;
  settings.headerTimeout = 200ms;
  settings.idleTimeout = 200ms;
  settings.requestTimeout = 400ms;
  start(echo, settings);

  auto slowHeader = connect();
  // The empty line that ends the head is missing, so the header timeout applies, and the
  // connection closes without an answer.
  slowHeader.send("GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_TRUE(slowHeader.closedByServer());

  auto idle = connect();
  // A whole exchange first, so that what runs out afterwards is the idle timeout between requests.
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.read().result_int(), 200);
  EXPECT_TRUE(idle.closedByServer());

  auto slowBody = connect();
  // Only 3 of the 10 declared bytes arrive. The body read fails once the request's 400 ms are
  // over, yet the handler can still send an answer saying so.
  slowBody.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  auto response = slowBody.read();
  EXPECT_EQ(response.body(), "timeout");
  // The seven missing bytes might still come and would be taken for the start of the next request.
  EXPECT_FALSE(response.keep_alive());
}

TEST_F(HttpServerTest, SilentNewConnectionsGetOnlyTheHeaderTimeout) {
  HttpServerSettings settings;
  settings.headerTimeout = 200ms;
  settings.idleTimeout = 10 * kSafety;  // were it applied, the test would notice
  start(echo, settings);
  auto silent = connect();
  // Were the idle timeout of 100 seconds in force, the client's own read deadline of 10 seconds
  // would pass first and this would be false.
  EXPECT_TRUE(silent.closedByServer());
}

TEST_F(HttpServerTest, AFullServerDropsTheConnectionIdleLongestSinceItsAnswerForANewClient) {
  HttpServerSettings settings;
  settings.maxConnections = 3;
  start(echo, settings);
  // The first still owes its first request and has had no answer: it keeps
  // its place. The second and third wait for their next one.
  auto unanswered = connect();
  auto older = connect();
  older.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  // Taking this answer before the younger client connects fixes which of the two has been idle
  // longer.
  EXPECT_EQ(older.read()["X-Path"], "/1");
  auto younger = connect();
  younger.send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(younger.read()["X-Path"], "/2");

  auto newcomer = connect();
  // This is the fourth connection with room for three, so one has to go.
  newcomer.send("GET /3 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(newcomer.read()["X-Path"], "/3");
  EXPECT_TRUE(older.closedByServer());
  // The other two still work: the silent one gets its first answer, the younger one its second.
  for (auto* client : {&unanswered, &younger}) {
    client->send("GET /4 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client->read()["X-Path"], "/4");
  }
}

// Held players fill the server, and more arrive at once: each of those is
// answered and closed at once, none closed unanswered or left waiting.
TEST_F(HttpServerTest, EveryClientPastTheCapIsAnsweredAtOnce) {
  HttpServerSettings settings;
  settings.maxConnections = 3;
  settings.maxOverflowAnswers = 4;  // fewer than arrive: the rest wait their turn
  struct Held {
    std::mutex mu;
    std::set<std::string> players;
  };
  // Shared because the handler is kept in the fixture's server, which outlives this function's
  // locals.
  auto held = std::make_shared<Held>();
  start(
      [this, held](ServerRequest& request, ResponseWriter& response) {
        {
          // The lock ends before the gate: held through the wait, it would keep the other handlers
          // from entering.
          std::lock_guard<std::mutex> guard(held->mu);
          held->players.emplace(request.header("X-Player").value_or(""));
        }
        entered_.notify();
        // When the context ends before the gate opens, the player is left without an answer.
        if (gate_.pass(request.context())) response.send(200, "played");
      },
      settings,
      [](ServerRequest& request, ResponseWriter& response) {
        response.send(503, "busy " + std::string(request.path()));
      });
  auto request = [](int player) {
    return "GET /play HTTP/1.1\r\nHost: h\r\nX-Player: " + std::to_string(player) + "\r\n\r\n";
  };
  std::vector<Client> players;
  players.push_back(connect());
  players.back().send(request(0));
  // Makes sure player 0 has its place before the crowd arrives, so that exactly two places are
  // left.
  ASSERT_TRUE(entered_.waitFor(1));
  // Connected and sent before the server has read any of them.
  for (int i = 1; i <= 20; ++i) {
    players.push_back(connect());
    players.back().send(request(i));
  }
  ASSERT_TRUE(entered_.waitFor(3));  // two of them filled the server

  // Which two of the twenty get in depends on timing, so the test asks the handler's record
  // instead of assuming an order.
  auto isHeld = [&](int player) {
    std::lock_guard<std::mutex> guard(held->mu);
    return held->players.contains(std::to_string(player));
  };
  int refused = 0;
  for (int i = 1; i <= 20; ++i) {
    if (isHeld(i)) continue;
    SCOPED_TRACE(i);
    // The gate is still shut here, so these answers cannot come from places that became free.
    auto response = players[i].read();
    EXPECT_EQ(response.result_int(), 503);
    EXPECT_EQ(response.body(), "busy /play");
    EXPECT_FALSE(response.keep_alive());
    EXPECT_TRUE(players[i].closedByServer());
    ++refused;
  }
  // Twenty arrivals less the two that found a place.
  EXPECT_EQ(refused, 18);
  gate_.open();
  // Starts at 0 to include the first player: three clients in all were held and get their answer
  // now.
  for (int i = 0; i <= 20; ++i) {
    if (isHeld(i)) {
      EXPECT_EQ(players[i].read().body(), "played");
    }
  }
}

TEST_F(HttpServerTest, GivesUpOnAnAnswerTheClientNeverTakes) {
  HttpServerSettings settings;
  settings.answerStallTimeout = 200ms;
  start(
      [this](ServerRequest&, ResponseWriter& response) {
        // More than the socket buffers of both ends hold.
        wrote_ = response.send(200, std::string(64 << 20, 'x'));
        finished_.notify();
      },
      settings);
  // This client never reads, so the 64 MiB answer stops moving once the buffers on both ends are
  // full, and the stall timeout of 200 ms has to end the send.
  auto client = connect();
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(finished_.waitFor(1));
  EXPECT_FALSE(wrote_.load());
}

TEST_F(HttpServerTest, ReadsBodiesOnlyWhenAsked) {
  start([](ServerRequest& request, ResponseWriter& response) {
    // Answers without touching the body, so the server has to settle what becomes of the unread
    // bytes.
    if (request.path() == "/refuse") {
      response.send(401, "no");
      return;
    }
    echo(request, response);
  });

  {
    SCOPED_TRACE("a refused request never sees 100 Continue");
    auto client = connect();
    client.send(
        "POST /refuse HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // An interim 100 would come first and be parsed here as the answer, giving status 100 in place
    // of 401.
    auto response = client.read();
    EXPECT_EQ(response.result_int(), 401);
    EXPECT_FALSE(response.keep_alive());  // the client may never send the body
    EXPECT_TRUE(client.closedByServer());
  }
  {
    SCOPED_TRACE("100 Continue comes when the body is read");
    auto client = connect();
    client.send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // Compared as raw bytes and before "hello" is sent: a server that waited for the body first
    // would leave both sides waiting.
    EXPECT_EQ(client.readSome(64), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    EXPECT_EQ(client.read().body(), "POST hello");
  }
  {
    SCOPED_TRACE("a declared length over the limit is refused before a byte is sent");
    auto client = connect();
    client.send("POST / HTTP/1.1\r\nHost: h\r\nX-Limit: 8\r\nContent-Length: 9\r\n\r\n");
    // The declared 9 is over the limit of 8, so the answer comes while no byte of the body has
    // been sent yet.
    EXPECT_EQ(client.read().body(), "tooLarge");
    // The small unread body is skipped and the connection serves on.
    client.send("123456789GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read()["X-Path"], "/next");
  }
  {
    SCOPED_TRACE("a large unread body closes the connection");
    auto client = connect();
    // 100000 bytes are more than the server is willing to skip for the sake of keeping the
    // connection.
    client.send("POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
    EXPECT_FALSE(client.read().keep_alive());
    EXPECT_TRUE(client.closedByServer());
  }

  struct Case {
    const char* name;
    const char* request;
    const char* body;
  };
  // The limit counts body bytes and not framing: a body of 8 passes whether declared or chunked,
  // while chunks of 5 and 4 make 9 and fail. "zz" is no hexadecimal chunk size.
  const Case limits[] = {
      {"length at the limit", "Content-Length: 8\r\n\r\n12345678", "POST 12345678"},
      {"chunks at the limit", "Transfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n0\r\n\r\n",
       "POST 12345678"},
      {"chunks over the limit",
       "Transfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n6789\r\n0\r\n\r\n", "tooLarge"},
      {"broken chunk framing", "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed"},
  };
  for (const auto& c : limits) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    client.send(std::string("POST / HTTP/1.1\r\nHost: h\r\nX-Limit: 8\r\n") + c.request);
    EXPECT_EQ(client.read().body(), c.body);
  }
}

// Some clients write their whole request before they read a byte of the
// answer: one answered early must still find the answer, not a reset.
TEST_F(HttpServerTest, AClientThatSendsAllBeforeReadingSeesAnEarlyAnswer) {
  start(echo);
  // 16 MiB against a limit of 1024 bytes, so the answer is decided long before the client has
  // finished writing.
  const std::string body(16 << 20, 'x');
  std::ostringstream chunkSize;
  // Chunk sizes are hexadecimal: 16777216 becomes 1000000.
  chunkSize << std::hex << body.size();
  const std::pair<const char*, std::string> cases[] = {
      {"declared length over the limit",
       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunks passing the limit",
       "Transfer-Encoding: chunked\r\n\r\n" + chunkSize.str() + "\r\n" + body + "\r\n0\r\n\r\n"},
  };
  for (const auto& [name, rest] : cases) {
    SCOPED_TRACE(name);
    auto client = connect();
    // send() expects no error, so the server has to keep taking the input even though it has
    // already answered.
    client.send("POST / HTTP/1.1\r\nHost: h\r\nX-Limit: 1024\r\n" + rest);
    auto response = client.read();
    EXPECT_EQ(response.body(), "tooLarge");
    EXPECT_FALSE(response.keep_alive());
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST_F(HttpServerTest, ALineThatNeverEndsFailsTheBodyOnceTheBufferIsFull) {
  start(echo);
  // Each opening starts a line that the flood of "a" then extends without end: a chunk extension
  // after "1;", or the value of a trailer field.
  const std::pair<const char*, const char*> cases[] = {
      {"chunk-size line", "1;"},
      {"trailer", "0\r\nX-Trailer: "},
  };
  for (const auto& [name, opening] : cases) {
    SCOPED_TRACE(name);
    auto client = connect();
    client.send(std::string("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n") +
                opening);
    // Far more than the buffer's bound; the server stops reading and closes.
    test_support::JoiningThread flood(
        [&client] { client.sendUntilRefused(std::string(64 * 1024, 'a'), 256); });
    // Read while the flood may still be writing; it stops when refused or after 256 pieces of 64
    // KiB, 16 MiB in all. The thread is declared after the client, so it is joined before the
    // client goes.
    EXPECT_EQ(client.read().body(), "malformed");
  }
}

TEST_F(HttpServerTest, ReadsABodyThatArrivedBeforeAHalfClose) {
  // Nothing opens the gate in this test, so pass() returns only when the half-close has cancelled
  // the context. The five bytes that came before it must still be readable, and the answer must
  // still go out.
  start([this](ServerRequest& request, ResponseWriter& response) {
    // The half-close has been seen before the body is read.
    waited_ = gate_.pass(request.context());
    echo(request, response);
  });
  auto client = connect();
  client.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  client.shutdownWrite();
  EXPECT_EQ(client.read().body(), "POST hello");
  EXPECT_EQ(waited_.error(), ContextError::cancelled);
}

TEST_F(HttpServerTest, WritesFixedStreamedAndHeadAnswers) {
  start([this](ServerRequest& request, ResponseWriter& response) {
    auto path = request.path();
    if (path == "/fixed") {
      response.send(200, "abcdef");
    } else if (path == "/chunked") {
      // No length is given, so the end has to be marked in another way: by chunks in HTTP/1.1, and
      // by closing the connection for a 1.0 client, which does not know chunks.
      response.beginStream(200, std::nullopt);
      response.write("hello ");
      response.write("world");
    } else if (path == "/sized") {
      // The two writes add up to the promised five bytes.
      response.beginStream(200, 5);
      response.write("ab");
      response.write("cde");
    } else if (path == "/short") {
      response.beginStream(200, 10);
      response.write("abc");
    } else if (path == "/over") {
      // Three bytes where two were promised: the write has to fail, or the extra byte would run
      // into the next answer.
      response.beginStream(200, 2);
      wrote_ = response.write("abc");
    } else if (path == "/throw") {
      // The exception must not get out of the server; the client sees a 500, the same as for a
      // handler that sends nothing.
      throw std::runtime_error("handler failed");
    }
    // Anything else is left unanswered.
  });

  struct Case {
    const char* name;
    const char* request;
    unsigned status;
    const char* body;
    bool chunked;
  };
  const Case cases[] = {
      {"fixed", "GET /fixed HTTP/1.1\r\nHost: h\r\n\r\n", 200, "abcdef", false},
      {"unknown length", "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n", 200, "hello world", true},
      {"known length", "GET /sized HTTP/1.1\r\nHost: h\r\n\r\n", 200, "abcde", false},
      {"unknown length to 1.0", "GET /chunked HTTP/1.0\r\n\r\n", 200, "hello world", false},
      {"unanswered", "GET /silent HTTP/1.1\r\nHost: h\r\n\r\n", 500, "", false},
      {"handler threw", "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", 500, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    client.send(c.request);
    auto response = client.read();
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response.chunked(), c.chunked);
  }

  {
    SCOPED_TRACE("HEAD sends the framing the body would have had, and no body");
    auto client = connect();
    // Were a body sent, the next answer would not parse.
    client.send(
        "HEAD /fixed HTTP/1.1\r\nHost: h\r\n\r\nHEAD /chunked HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /sized HTTP/1.1\r\nHost: h\r\n\r\n");
    auto fixed = client.read(true);
    // The size of "abcdef", declared though none of it is sent.
    EXPECT_EQ(fixed["Content-Length"], "6");
    EXPECT_TRUE(client.read(true).chunked());
    EXPECT_EQ(client.read().body(), "abcde");
  }

  for (const char* path : {"/short", "/over"}) {
    SCOPED_TRACE(path);
    auto client = connect();
    client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    // Read through the overload that hands back the error, since a failure is the expected result:
    // the head promises more bytes than arrive before the connection ends.
    beast::error_code ec;
    client.read(ec);
    EXPECT_EQ(ec, http::error::partial_message);  // cut off, never passed off as whole
  }
  // Set by the /over handler, whose write went past its declared length.
  EXPECT_FALSE(wrote_.load());
}

TEST_F(HttpServerTest, CancelsTheContextWhenTheClientGoesAway) {
  start([this](ServerRequest& request, ResponseWriter& response) {
    // The answer is begun before the test is told, so the client leaves in the middle of a stream.
    response.beginStream(200, std::nullopt);
    entered_.notify();
    waited_ = gate_.pass(request.context());
    wrote_ = response.write("late");
    finished_.notify();
  });

  auto client = connect();
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entered_.waitFor(1));
  // The gate stays shut, so only this close can end the handler's wait, by way of the request's
  // context.
  client.close();
  // Both results below are written by the handler and may be read only after it has reported that
  // it is done.
  ASSERT_TRUE(finished_.waitFor(1));
  EXPECT_EQ(waited_.error(), ContextError::cancelled);
  EXPECT_FALSE(wrote_.load());
}

TEST_F(HttpServerTest, ShutdownLetsRequestsInFlightFinish) {
  start([this](ServerRequest& request, ResponseWriter& response) {
    if (request.path() == "/slow") {
      entered_.notify();
      // If the shutdown cut the request short, there would be no answer, and the read of "done"
      // below would fail.
      if (!gate_.pass(request.context())) return;
    }
    response.send(200, "done");
  });

  auto idle = connect();
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.read().body(), "done");
  auto busy = connect();
  busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entered_.waitFor(1));

  std::atomic<bool> shutdownReturned = false;
  // shutdown() blocks until the requests in flight are over, so it needs a thread of its own while
  // the test looks at the server from outside.
  test_support::JoiningThread stopper([&] {
    server_->shutdown(Clock::now() + kSafety);
    shutdownReturned = true;
  });
  // serve() returns as soon as accepting ends, while the slow request is still held at the gate.
  ASSERT_EQ(served_.wait_for(kSafety), std::future_status::ready);
  EXPECT_TRUE(served_.get());
  // New clients are turned away by the system itself, as the port is no longer listened on.
  EXPECT_EQ(connectTo(port_), -ECONNREFUSED);
  EXPECT_TRUE(idle.closedByServer());
  // The busy request has not been let go yet, so shutdown() has to be still waiting.
  EXPECT_FALSE(shutdownReturned.load());

  gate_.open();
  auto response = busy.read();
  EXPECT_EQ(response.body(), "done");
  // The request did not ask for a close; the shutdown decides it, and the answer announces it.
  EXPECT_FALSE(response.keep_alive());
  EXPECT_TRUE(busy.closedByServer());
  // Joined before the flag is checked, because the client may have its answer before shutdown()
  // has returned.
  stopper.join();
  EXPECT_TRUE(shutdownReturned.load());
  server_->shutdown(Clock::now());  // a second call finds nothing left to do
}

TEST_F(HttpServerTest, ShutdownDeadlineCutsAStuckHandler) {
  // The gate never opens here: the handler goes on only because the deadline cancels its context.
  start([this](ServerRequest& request, ResponseWriter& response) {
    entered_.notify();
    waited_ = gate_.pass(request.context());
    response.send(503, "too late");
  });

  auto client = connect();
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entered_.waitFor(1));
  server_->shutdown(Clock::now() + 100ms);  // returns only once the handler has
  EXPECT_EQ(waited_.error(), ContextError::cancelled);
  // Nothing arrives before the close, so the handler's 503 was not delivered after the cut.
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(HttpServerTest, ShutdownGivesUpOnAHandlerThatIgnoresItsContext) {
  start([this](ServerRequest&, ResponseWriter& response) {
    entered_.notify();
    // Waits on a context of its own that the server's cut does not reach, but with a time limit,
    // so the handler cannot hang for good.
    waited_ = gate_.pass(Context::background().withTimeout(kSafety));
    response.send(200, "ignored the cut");
  });
  auto client = connect();
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entered_.waitFor(1));
  auto now = Clock::now();
  // The second time bounds the wait for handlers after the cut. This one is still at the gate 50
  // ms later, so the result is false.
  EXPECT_FALSE(server_->shutdown(now, now + 50ms));
  gate_.open();  // the destructor joins it then
  // With the gate open the handler can finish, and a repeated shutdown() reports success.
  EXPECT_TRUE(server_->shutdown(Clock::now()));
  // The wait ended through the gate and not through its time limit, so the cut really went
  // unnoticed.
  EXPECT_TRUE(waited_.has_value());
}

TEST(TcpListener, RefusesBadAddressesAndBusyPorts) {
  // Host names are not looked up and IPv6 literals are not accepted; both count as a bad argument
  // and not as a network failure.
  EXPECT_EQ(TcpListener::open("localhost", 0).error().kind, FailureKind::invalidArgument);
  EXPECT_EQ(TcpListener::open("::1", 0).error().kind, FailureKind::invalidArgument);

  auto first = TcpListener::open("127.0.0.1", 0);
  ASSERT_TRUE(first);
  // port() reports the number the system chose and not the 0 that was asked for.
  EXPECT_NE(first->port(), 0);
  // `first` is still open and holds the port, which is what makes the second attempt fail.
  EXPECT_EQ(TcpListener::open("127.0.0.1", first->port()).error().kind, FailureKind::network);
}

}  // namespace
}  // namespace nimbrel::net

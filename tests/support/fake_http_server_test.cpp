/*
 * Runs a FakeHttpServer on loopback, fetches from it with libcurl, and compares what the client
 * received with what the server recorded. Fetcher keeps one easy handle so that successive fetches
 * can share a connection, while get() makes a new one for each call, and the tests that count
 * connections depend on that difference. Tests of stalls fetch on a second thread, wait in
 * waitForStalled() until the answer is really held, and only then release it, drop it or destroy
 * the server. Results written by such a thread are read only after it has been joined.
 */
#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include "tests/support/joining_thread.h"
#include "tests/support/refusing_port.h"
#include "tests/support/release_on_exit.h"
#include "tests/support/sockets.h"
#include "tests/support/unique_fd.h"

namespace nimbrel::test_support {
namespace {

using Framing = Reply::Framing;

// The outcome of one transfer. `code` tells whether the transfer itself worked and `status` what
// the server answered: a 404 still gives CURLE_OK, and a connection cut before any answer leaves
// `status` at 0.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;  // every header line received
  std::string body;
};

// One libcurl easy handle, reused across fetches so keep-alive is visible.
// Not movable: the handle's callbacks hold its address.
class Fetcher {
 public:
  Fetcher() : handle_(curl_easy_init()) {
    CURL* h = handle_.get();
    // Some tests fetch on two threads at once, and libcurl's use of signals for timeouts is not
    // thread-safe.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Fetcher::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Fetcher::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  template <class T>
  Fetcher& set(CURLoption option, T value) {
    curl_easy_setopt(handle_.get(), option, value);
    return *this;
  }
  // Fails the transfer as soon as any body byte arrives.
  Fetcher& abortOnFirstByte() {
    // Nothing clears this flag, so every later fetch of this Fetcher that receives a body fails as
    // well.
    abortOnData_ = true;
    return *this;
  }

  // Only HEAD and POST are told apart; any other method name goes out as a GET. Headers and body
  // apply to this fetch alone, while options given through set() stay on the handle.
  Fetched fetch(const std::string& method, const std::string& url,
                const std::vector<std::string>& headers = {}, const std::string& body = {}) {
    headers_.reset();
    for (const auto& header : headers) {
      // curl_slist_append returns the head of the list, and starts a new list when given null, so
      // ownership passes out and back on each turn. The list is a member because libcurl keeps the
      // pointer without copying the strings.
      headers_.reset(curl_slist_append(headers_.release(), header.c_str()));
    }
    CURL* h = handle_.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    // Undoes the method left by the previous fetch on this handle. It has to come before the HEAD
    // and POST options, which then override it; after them it would turn both back into a GET.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (method == "POST") {
      // With an explicit size libcurl does not measure the body with strlen, so zero bytes in it
      // are sent too. POSTFIELDS is not copied: `body` has to live until curl_easy_perform
      // returns, which the caller's reference ensures.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    }
    Fetched out;
    // The callbacks run inside curl_easy_perform and write through this pointer, so it is set just
    // for that call.
    current_ = &out;
    out.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    current_ = nullptr;
    return out;
  }

 private:
  static std::size_t onBody(char* data, std::size_t, std::size_t size, void* self) {
    auto* fetcher = static_cast<Fetcher*>(self);
    // Returning a count other than the one received makes libcurl stop with CURLE_WRITE_ERROR.
    if (fetcher->abortOnData_) return 0;
    fetcher->current_->body.append(data, size);
    return size;
  }
  // libcurl calls this once per header line, the status line and the closing blank line included,
  // with the line ending kept. hasHeaderLine() relies on those endings.
  static std::size_t onHeader(char* data, std::size_t, std::size_t size, void* self) {
    static_cast<Fetcher*>(self)->current_->head.append(data, size);
    return size;
  }

  struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<CURL, EasyCleanup> handle_;
  std::unique_ptr<curl_slist, SlistFree> headers_;
  Fetched* current_ = nullptr;
  bool abortOnData_ = false;
};

// The handle is destroyed on return, which closes its connection, so each call costs the server
// one accepted and one closed connection.
Fetched get(const std::string& url) {
  Fetcher fetcher;
  return fetcher.fetch("GET", url);
}

bool hasHeaderLine(const std::string& head, const std::string& line) {
  // The line ending is part of the search so that a value has to match to its end: "X-Twice: 1" is
  // not found in "X-Twice: 12".
  return head.find(line + "\r\n") != std::string::npos;
}

TEST(FakeHttpServer, RoutesAnswerAndRecordOverOneConnection) {
  FakeHttpServer server;
  server.on("GET", "/hello",
            Reply(201).header("X-Twice", "1").header("X-Twice", "2").body("hi there"));
  server.on("POST", "/echo",
            [](const RecordedRequest& request) { return Reply(200).body("got " + request.body); });
  server.on("GET", "/moved", Reply::redirect(302, server.url("/hello", "localhost")));

  Fetcher fetcher;
  auto hello = fetcher.fetch("GET", server.url("/hello?lang=en"));
  EXPECT_EQ(hello.code, CURLE_OK);
  EXPECT_EQ(hello.status, 201);
  EXPECT_EQ(hello.body, "hi there");
  EXPECT_TRUE(hasHeaderLine(hello.head, "X-Twice: 1"));
  EXPECT_TRUE(hasHeaderLine(hello.head, "X-Twice: 2"));

  auto echo =
      fetcher.fetch("POST", server.url("/echo"), {"X-Dup: a", "x-other: 1", "X-Dup: b"}, "payload");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "got payload");

  auto moved = fetcher.fetch("GET", server.url("/moved"));
  EXPECT_EQ(moved.status, 302);
  auto location = "http://localhost:" + std::to_string(server.port()) + "/hello";
  EXPECT_TRUE(hasHeaderLine(moved.head, "Location: " + location));
  // Redirects are not followed by the handle, so the 302 above is seen as such and its target is
  // fetched by hand.
  EXPECT_EQ(fetcher.fetch("GET", location).status, 201);

  ASSERT_TRUE(server.waitForRequests(4));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/hello?lang=en");
  EXPECT_EQ(requests[0].path(), "/hello");
  EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));

  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "payload");
  EXPECT_EQ(requests[1].headerValues("x-dup"), (std::vector<std::string>{"a", "b"}));
  // Keeps just the headers this test sent, since libcurl adds its own, such as Host and Accept.
  // The spelling of each name and the place of the duplicate must survive.
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[1].headers) {
    if (name.starts_with("X-") || name.starts_with("x-")) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"X-Dup", "x-other", "X-Dup"}));

  // Keep-alive: the first three share a connection; the other host needs its own.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[1].connection, requests[2].connection);
  EXPECT_NE(requests[3].connection, requests[0].connection);
  EXPECT_EQ(requests[3].header("host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(server.connectionsAccepted(), 2u);
}

TEST(FakeHttpServer, UnroutedAndMalformedRequestsFailTheTest) {
  auto server = std::make_unique<FakeHttpServer>();
  EXPECT_EQ(get(server->url("/nowhere")).status, 404);

  // A bare socket, because libcurl would not send a request line this malformed.
  UniqueFd raw = tcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server->port());
  ASSERT_EQ(::connect(raw.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string garbage = "NOT HTTP AT ALL\r\n\r\n";
  ASSERT_EQ(::send(raw.get(), garbage.data(), garbage.size(), kSendFlags),
            static_cast<ssize_t>(garbage.size()));
  // Zero-filled and read one byte short of its size, so the text stays terminated however much
  // arrives.
  char answer[64] = {};
  ASSERT_GT(::recv(raw.get(), answer, sizeof answer - 1, 0), 0);
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 400 "));

  // Both problems are on record once both connections are closed. `raw` is still open at this end,
  // so the server has to hang up by itself after its 400.
  ASSERT_TRUE(server->waitForClosedConnections(2));
  EXPECT_EQ(server->problems().size(), 2u);
  // The strict server reports from its destructor, so the reset is the statement under test. The
  // macro accepts exactly one failure, which means that the two problems have to arrive as a
  // single one.
  EXPECT_NONFATAL_FAILURE(server.reset(), "no route for GET /nowhere");

  FakeHttpServer lenient({.strict = false});
  EXPECT_EQ(get(lenient.url("/nowhere")).status, 404);
}

TEST(FakeHttpServer, BodiesArriveIntactInEveryFraming) {
  // 3 * 65536 + 7 = 196615 bytes: in 64 KiB pieces that is three full ones and a last one of 7
  // bytes.
  constexpr std::uint64_t kSize = 3 * 64 * 1024 + 7;  // not a whole number of pieces
  struct Case {
    const char* name;
    Framing framing;
    const char* headerLine;
  };
  const Case cases[] = {
      {"content-length", Framing::contentLength, "Content-Length: 196615"},
      {"chunked", Framing::chunked, "Transfer-Encoding: chunked"},
      {"until close", Framing::untilClose, "Connection: close"},
  };
  FakeHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/body", Reply().generatedBody(kSize).framing(c.framing).pieceSize(64 * 1024));
    auto fetched = get(server.url("/body"));
    EXPECT_EQ(fetched.code, CURLE_OK);
    EXPECT_TRUE(hasHeaderLine(fetched.head, c.headerLine)) << fetched.head;
    EXPECT_EQ(fetched.body.size(), kSize);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 196615 bytes.
    EXPECT_TRUE(fetched.body == generatedBytes(0, kSize));
  }

  server.on("GET", "/text", Reply().body("abc").framing(Framing::chunked).pieceSize(1));
  EXPECT_EQ(get(server.url("/text")).body, "abc");

  server.on("HEAD", "/body", Reply().generatedBody(kSize));
  Fetcher fetcher;
  auto head = fetcher.fetch("HEAD", server.url("/body"));
  EXPECT_EQ(head.code, CURLE_OK);
  EXPECT_TRUE(hasHeaderLine(head.head, "Content-Length: 196615"));
  EXPECT_EQ(head.body, "");
  // Three generated bodies and the three bytes of "abc" make 589848. The HEAD answer announces a
  // length but adds nothing, and chunk framing is not counted.
  EXPECT_EQ(server.bodyBytesSent(), 3 * kSize + 3);
}

TEST(FakeHttpServer, TlsPresentsTheCertificateMadeForIt) {
  FakeHttpServer server({.tls = true, .extraHostNames = {"drive.test"}});
  server.on("GET", "/secure", Reply().body("sealed"));
  ASSERT_TRUE(server.certificatePem().starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(server.url("/secure").starts_with("https://127.0.0.1:"));

  // Not trusted by the system store.
  EXPECT_EQ(get(server.url("/secure")).code, CURLE_PEER_FAILED_VERIFICATION);

  // curl_blob takes a non-const pointer, hence the cast; with CURL_BLOB_COPY libcurl makes its own
  // copy when the option is set.
  curl_blob trust{const_cast<char*>(server.certificatePem().data()), server.certificatePem().size(),
                  CURL_BLOB_COPY};
  for (const char* host : {"127.0.0.1", "localhost", "drive.test"}) {
    SCOPED_TRACE(host);
    // Declared before the Fetcher so that it outlives the handle, as libcurl does not copy this
    // list. The entry affects drive.test alone; the other two hosts need no mapping.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve(
        curl_slist_append(nullptr, server.resolveEntry("drive.test").c_str()), curl_slist_free_all);
    Fetcher fetcher;
    fetcher.set(CURLOPT_CAINFO_BLOB, &trust).set(CURLOPT_RESOLVE, resolve.get());
    auto fetched = fetcher.fetch("GET", server.url("/secure", host));
    EXPECT_EQ(fetched.code, CURLE_OK);
    EXPECT_EQ(fetched.body, "sealed");
  }
  // One per host in the loop: the client that did not trust the certificate gave up in the
  // handshake, before sending a request.
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST(FakeHttpServer, ResetCutsTheConnectionAfterExactlyTheBytesAsked) {
  FakeHttpServer server;
  server.on("GET", "/early", Reply().body("never sent").resetBeforeHead());
  server.on("GET", "/midway", Reply().generatedBody(4000).resetAfter(1000));

  auto early = get(server.url("/early"));
  // A reset shows up as a receive error, whereas an orderly close before any byte would give
  // CURLE_GOT_NOTHING.
  EXPECT_EQ(early.code, CURLE_RECV_ERROR);
  EXPECT_EQ(early.head, "");

  auto midway = get(server.url("/midway"));
  EXPECT_EQ(midway.code, CURLE_RECV_ERROR);
  EXPECT_EQ(midway.status, 200);
  EXPECT_EQ(midway.body, generatedBytes(0, 1000));
}

// A short body that ends in good order, not with a reset, and a generated
// body that starts inside the pattern, as a ranged answer's does.
TEST(FakeHttpServer, CloseEndsABodyEarlyWithoutAnErrorOnTheWire) {
  // The cut at 1000 falls inside the fourth 300-byte piece, which spans 900 to 1200, so that piece
  // has to be shortened to 100 bytes.
  FakeHttpServer server;
  for (auto framing : {Framing::contentLength, Framing::chunked}) {
    SCOPED_TRACE(framing == Framing::chunked ? "chunked" : "with a length");
    server.on("GET", "/short",
              Reply().generatedBody(4000, 123).framing(framing).pieceSize(300).closeAfter(1000));
    auto fetched = get(server.url("/short"));
    EXPECT_EQ(fetched.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(fetched.body, generatedBytes(123, 1000));
  }
  EXPECT_TRUE(server.waitForClosedConnections(2));
}

TEST(FakeHttpServer, StallHoldsOneConnectionUntilReleased) {
  FakeHttpServer server;
  server.on("GET", "/slow", Reply().generatedBody(1000).stallAfter(100));
  server.on("GET", "/quick", Reply().body("meanwhile"));

  Fetched slow;
  JoiningThread client([&] { slow = get(server.url("/slow")); });
  // Declared after `client` and so destroyed before it: the thread's destructor joins a fetch that
  // cannot finish while the stall holds.
  ReleaseOnExit release(server);
  ASSERT_TRUE(server.waitForStalled(1));
  // Checked before the quick fetch, whose nine bytes would be added to the count.
  EXPECT_EQ(server.bodyBytesSent(), 100u);
  // Other connections are served while one is stalled.
  EXPECT_EQ(get(server.url("/quick")).body, "meanwhile");

  server.releaseStalls();
  client.join();
  EXPECT_EQ(slow.code, CURLE_OK);
  EXPECT_EQ(slow.body, generatedBytes(0, 1000));
}

TEST(FakeHttpServer, StopStallingReleasesTheStallInProgressAndEveryLaterOne) {
  FakeHttpServer server;
  server.on("GET", "/slow", Reply().generatedBody(1000).stallAfter(100));
  // A stall that is never released fails the fetch at its timeout.
  auto fetchSlow = [&] {
    Fetcher fetcher;
    return fetcher.set(CURLOPT_TIMEOUT_MS, 10'000L).fetch("GET", server.url("/slow"));
  };
  Fetched stalled;
  JoiningThread client([&] { stalled = fetchSlow(); });
  ASSERT_TRUE(server.waitForStalled(1));
  server.stopStalling();
  client.join();
  EXPECT_EQ(stalled.body, generatedBytes(0, 1000));
  // This request reaches the same stall point after the call, which releaseStalls() alone would
  // not have let through.
  EXPECT_EQ(fetchSlow().body, generatedBytes(0, 1000));
}

TEST(FakeHttpServer, StallEndsWhenThePeerLeaves) {
  FakeHttpServer server;
  server.on("GET", "/slow", Reply().generatedBody(1000).stallAfter(10));
  Fetcher fetcher;
  fetcher.abortOnFirstByte();
  EXPECT_EQ(fetcher.fetch("GET", server.url("/slow")).code, CURLE_WRITE_ERROR);
  // The Fetcher is still alive here; libcurl drops the connection because the answer was left half
  // read, and that hang-up alone has to end the stall.
  EXPECT_TRUE(server.waitForClosedConnections(1));
}

TEST(FakeHttpServer, DestructorWakesAStalledAnswer) {
  Fetched hung;
  std::optional<JoiningThread> client;  // joined after the server has gone, however the test ends
  auto server = std::make_unique<FakeHttpServer>();
  server->on("GET", "/hang", Reply().stallBeforeHead());
  // The URL is copied into the closure, so the thread never touches `server`, which is destroyed
  // while the fetch is running.
  client.emplace([&, url = server->url("/hang")] { hung = get(url); });
  ASSERT_TRUE(server->waitForStalled(1));
  server.reset();
  client->join();
  EXPECT_EQ(hung.code, CURLE_GOT_NOTHING);
}

TEST(RefusingPort, RefusesConnections) {
  RefusingPort refusing;
  EXPECT_EQ(get(refusing.url("/x")).code, CURLE_COULDNT_CONNECT);
}

}  // namespace
}  // namespace nimbrel::test_support

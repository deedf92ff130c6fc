/*
 * Runs the libcurl transport against real servers on the wire. Most tests script a FakeHttpServer,
 * make an exchange, and compare both the response and the request the server recorded; the last
 * two talk to nginx over TLS and count connections in its log. Tests about blocked exchanges hold
 * one up first, then show that another still gets through. Their order of declarations matters,
 * because whatever releases a held exchange has to run before the thread or transport that depends
 * on it goes away.
 */
#include "nimbrel/net/curl_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "nimbrel/net/client.h"
#include "tests/net/body_reading.h"
#include "tests/net/held_lookup.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/joining_thread.h"
#include "tests/support/nginx_webdav.h"
#include "tests/support/release_on_exit.h"
#include "tests/support/temp_dir.h"

namespace nimbrel::net {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::NginxWebdav;
using test_support::Reply;

TEST(CurlTransport, SendsExactlyTheRequestItIsGiven) {
  FakeHttpServer server;
  server.on("PROPFIND", "/dav/", Reply(207).header("X-Answer", "1").body("<multistatus/>"));
  CurlTransport transport;
  Request request;
  request.method = "PROPFIND";
  request.url = server.url("/dav/");
  request.headers.add("Depth", "1");
  request.headers.add("Content-Type", "application/xml");
  request.body = "<propfind/>";
  auto response = transport.roundTrip(Context::background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(response->status, 207);
  // The server sent X-Answer; finding it as x-answer shows that header names match in any case.
  EXPECT_EQ(response->headers.get("x-answer"), "1");
  EXPECT_EQ(readAll(*response->body), "<multistatus/>");

  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PROPFIND");
  EXPECT_EQ(seen.body, "<propfind/>");
  EXPECT_EQ(seen.header("Depth"), "1");
  EXPECT_EQ(seen.header("User-Agent"), "nimbrel/0.2.0");
  // The request sets no length: 11 is the size of "<propfind/>", taken from the body.
  EXPECT_EQ(seen.header("Content-Length"), "11");
  // libcurl adds Accept by itself and Expect to some uploads. None of the four may reach the
  // server unless the caller put it in the request.
  for (const char* unasked : {"Accept", "Expect", "Cookie", "Authorization"}) {
    EXPECT_FALSE(seen.header(unasked).has_value()) << unasked;
  }
}

TEST(CurlTransport, KeepsTheCallersUserAgentAndEmptyHeaders) {
  FakeHttpServer server;
  server.on("POST", "/", Reply(204));
  CurlTransport transport;
  Request request = get(server.url());
  request.method = "POST";
  request.headers.add("User-Agent", "player/1");
  // In libcurl's own header list a name with nothing after its colon means "leave this header
  // out", so an empty value needs a special form to get onto the wire.
  request.headers.add("X-Empty", "");
  auto response = transport.roundTrip(Context::background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("User-Agent"), "player/1");
  EXPECT_EQ(seen.header("X-Empty"), "");
  EXPECT_EQ(seen.header("Content-Length"), "0");
  // For a POST libcurl would fill in a form content type by default; the caller gave none, so none
  // may appear.
  EXPECT_FALSE(seen.header("Content-Type").has_value());
}

TEST(CurlTransport, ACancelledNameLookupHoldsUpNoOtherExchange) {
#ifdef __APPLE__
  GTEST_SKIP() << "no lookup can be held: macOS binds libcurl's getaddrinfo to the system "
                  "library's, not to the one held_lookup.cpp would define in this executable";
#else
  FakeHttpServer server;
  server.on("GET", "/", Reply(200).body("served"));
  CurlTransport transport;
  // Before the transport ends, even when the test fails.
  struct Release {
    // Locals are destroyed in reverse order, so this has to stay below the transport to run ahead
    // of its destructor.
    ~Release() { nimbrel::test_support::releaseHeldLookups(); }
  } release;

  // Bounded: a cancel that never reaches the lookup ends as a deadline.
  auto lookup = Context::background().withTimeout(10s).withCancel();
  test_support::JoiningThread cancel([&] {
    // Cancelling before the lookup has begun would test only a context that was already over.
    ASSERT_TRUE(nimbrel::test_support::waitForHeldLookup(10s));
    lookup.cancel();
  });
  auto held = transport.roundTrip(
      lookup, get(std::string("http://") + nimbrel::test_support::kHeldHost + "/"));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind, FailureKind::cancelled);
  cancel.join();

  // The resolver still holds the lookup; the driver must not wait for it.
  auto other = transport.roundTrip(Context::background().withTimeout(10s), get(server.url()));
  ASSERT_TRUE(other.has_value()) << other.error().detail;
  EXPECT_EQ(readAll(*other->body), "served");
#endif
}

// Over plain HTTP nothing is multiplexed: an exchange never waits for one
// still in flight to the same server (a slow listing of one WebDAV account
// holding up another's).
TEST(CurlTransport, APlainHttpExchangeWaitsForNoOtherInFlight) {
  FakeHttpServer server;
  server.on("GET", "/slow", Reply(200).stallBeforeHead());
  server.on("GET", "/quick", Reply(200).body("quick"));
  CurlTransport transport;
  auto slow = Context::background().withCancel();
  test_support::JoiningThread stalled(
      [&] { (void)transport.roundTrip(slow, get(server.url("/slow"))); });
  // Declared after the thread so that it is destroyed first: the stalled exchange has to be let go
  // before the thread can be joined.
  test_support::ReleaseOnExit release(slow, server);
  // Without this wait the quick request might be served before the slow one is in flight, and the
  // test would prove nothing.
  ASSERT_TRUE(server.waitForStalled(1));
  auto quick =
      transport.roundTrip(Context::background().withTimeout(10s), get(server.url("/quick")));
  ASSERT_TRUE(quick.has_value()) << quick.error().detail;
  EXPECT_EQ(readAll(*quick->body), "quick");
}

TEST(CurlTransport, RedirectsOnTheWireDropCredentialsForAnotherHost) {
  FakeHttpServer server;
  // Both hops reach the same server. Only the name localhost in the new URL makes it another host.
  server.on("POST", "/start", Reply::redirect(303, server.url("/moved", "localhost")));
  server.on("GET", "/moved", Reply(200).body("done"));
  CurlTransport transport;
  Request request = get(server.url("/start"));
  request.method = "POST";
  request.body = "form";
  request.headers.add("Authorization", "Bearer secret");
  request.headers.add("Cookie", "session=1");
  request.headers.add("X-Keep", "yes");
  auto response = Client(transport, {}).send(Context::background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(readAll(*response->body), "done");
  // Request 0 was the POST to /start. The 303 turns the followed hop into a GET without the "form"
  // body.
  auto hop = server.requests().at(1);
  EXPECT_EQ(hop.method, "GET");
  EXPECT_EQ(hop.body, "");
  EXPECT_EQ(hop.header("X-Keep"), "yes");
  EXPECT_FALSE(hop.header("Authorization").has_value());
  EXPECT_FALSE(hop.header("Cookie").has_value());
}

TEST(CurlTransport, LargeBodyStreamsWithinTheBufferBound) {
  // 256 MiB of body against a buffer of 256 KiB: a transport that collected the body before
  // handing it out would miss the bound below by far.
  constexpr std::uint64_t kSize = 256ull << 20;
  constexpr std::size_t kBuffer = 256 * 1024;
  FakeHttpServer server;
  server.on("GET", "/big", Reply(200).generatedBody(kSize));
  constexpr long kReceive = 1 << 20;
  CurlTransport transport({.bodyBufferBytes = kBuffer, .receiveBytes = kReceive});
  auto response = transport.roundTrip(Context::background(), get(server.url("/big")));
  ASSERT_TRUE(response.has_value()) << response.error().detail;

  std::vector<char> piece(64 * 1024);
  std::uint64_t received = 0;
  // Reads until at least `until` bytes have come, overshooting by less than one piece. `received`
  // doubles as the offset into the generated sequence, so a lost, repeated or reordered byte fails
  // the comparison.
  auto readSome = [&](std::uint64_t until) {
    while (received < until) {
      auto got = response->body->read(piece.data(), piece.size());
      ASSERT_TRUE(got.has_value()) << got.error().detail;
      // Zero means the end of the body; accepting it here would loop forever on a body cut short.
      ASSERT_GT(*got, 0u);
      ASSERT_EQ(std::string_view(piece.data(), *got), test_support::generatedBytes(received, *got));
      received += *got;
    }
  };
  readSome(8 << 20);
  // A reader that stops holds the upstream back: only the buffer, libcurl's
  // receive buffer and the kernel's socket buffers lie between what was sent
  // and what was read.
  auto sent = settledBodyBytes(server);
  EXPECT_LT(sent - received, kBuffer + kReceive + kSocketBuffersBound);
  // Reading on also shows that a transfer held back this way starts again and loses nothing.
  readSome(kSize);
  auto end = response->body->read(piece.data(), piece.size());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
}

// nginx over TLS, serving a small folder, and the PROPFIND a listing sends.
class CurlTransportOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __APPLE__
    GTEST_SKIP() << "Homebrew's nginx comes without the dav-ext module, which answers PROPFIND";
#endif
  }

  void serve(NginxWebdav::Wire wire) {
    // The server has to exist first, since the transport is given its certificate as an extra
    // authority to accept.
    server_.emplace(folder_.path(), NginxWebdav::Options{.username = "u", .password = "p"}, wire);
    transport_.emplace(
        CurlTransportSettings{.connection = {.extraCaCertificatesPem = server_->certificatePem()}});
  }

  void list() {
    Request request{.method = "PROPFIND", .url = server_->url("/")};
    request.headers.add("Authorization", "Basic dTpw");  // u:p
    request.headers.add("Depth", "1");
    auto response = transport_->roundTrip(Context::background().withTimeout(30s), request);
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->status, 207);
    EXPECT_TRUE(readAll(*response->body).has_value());
  }

  // nginx logs a request just after it has answered it.
  NginxWebdav::Traffic logged(std::size_t requests) {
    NginxWebdav::Traffic traffic;
    // `traffic` keeps the last snapshot even when the wait runs out, so the caller's own checks
    // then show the counts that were reached.
    EXPECT_TRUE(test_support::pollUntil(10s, [&] {
      traffic = server_->traffic();
      return traffic.requests >= requests;
    }));
    return traffic;
  }

  // Destroyed from the bottom up: the transport goes before its server, and the server before the
  // folder it serves.
  test_support::TempDir folder_;
  std::optional<NginxWebdav> server_;
  std::optional<CurlTransport> transport_;
};

TEST_F(CurlTransportOverTls, NewConnectionsResumeTheTlsSessionOfEarlierOnes) {
  serve({.tls = true, .requestsPerConnection = 1});  // each listing on a connection of its own
  for (int i = 0; i < 3; ++i) list();
  auto traffic = logged(3);
  EXPECT_EQ(traffic.connections, 3u);
  // The first of the three connections has no session to resume and makes a full handshake; the
  // other two resume, hence 2.
  EXPECT_EQ(traffic.resumedConnections, 2u);
}

TEST_F(CurlTransportOverTls, ABurstToAnHttp2ServerSharesOneConnection) {
  serve({.tls = true, .http2 = true});
  {
    // The end of this block joins all eight threads, so every listing is over before the log is
    // read.
    std::vector<test_support::JoiningThread> burst;
    for (int i = 0; i < 8; ++i) burst.emplace_back([this] { list(); });
  }
  // One connection is possible only if exchanges that start while it is still being set up wait to
  // share it instead of opening their own.
  EXPECT_EQ(logged(8).connections, 1u);
}

}  // namespace
}  // namespace nimbrel::net

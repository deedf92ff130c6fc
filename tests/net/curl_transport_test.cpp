#include "nimbrel/net/curl_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "nimbrel/net/client.h"
#include "tests/net/held_lookup.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/refusing_port.h"

namespace nimbrel::net {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::Reply;

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

Result<std::string> readAll(Body& body) {
  std::string all;
  char piece[16 * 1024];
  for (;;) {
    auto got = body.read(piece, sizeof piece);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return all;
    all.append(piece, *got);
  }
}

// Waits until the server has stopped sending: its count holds still for a
// while. Used to see how far a transfer runs ahead of a reader that stopped.
std::uint64_t settledBodyBytes(const FakeHttpServer& server) {
  auto last = server.bodyBytesSent();
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(20ms);
    auto now = server.bodyBytesSent();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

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
  EXPECT_EQ(response->headers.get("x-answer"), "1");
  EXPECT_EQ(readAll(*response->body), "<multistatus/>");

  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PROPFIND");
  EXPECT_EQ(seen.body, "<propfind/>");
  EXPECT_EQ(seen.header("Depth"), "1");
  EXPECT_EQ(seen.header("User-Agent"), "nimbrel/0.2.0");
  EXPECT_EQ(seen.header("Content-Length"), "11");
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
  request.headers.add("X-Empty", "");
  auto response = transport.roundTrip(Context::background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("User-Agent"), "player/1");
  EXPECT_EQ(seen.header("X-Empty"), "");
  EXPECT_EQ(seen.header("Content-Length"), "0");
  EXPECT_FALSE(seen.header("Content-Type").has_value());
}

TEST(CurlTransport, RefusesRequestTextThatWouldBreakItsLine) {
  FakeHttpServer server;
  CurlTransport transport;
  struct Case {
    const char* name;
    std::string method;
    std::string header;
    std::string value;
  };
  const Case cases[] = {
      {"line feed in a value", "GET", "Cookie", "a=1\nX-Injected: 1"},
      {"carriage return in a value", "GET", "Cookie", "a=1\rX-Injected: 1"},
      {"line break in a name", "GET", "X-A\r\nX-Injected", "1"},
      {"colon in a name", "GET", "X-A: 1\r\nX-B", "1"},
      {"line break in the method", "GET / HTTP/1.1\r\nX-Injected: 1\r\nX", "X-A", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(server.url());
    request.method = c.method;
    request.headers.add(c.header, c.value);
    auto response = transport.roundTrip(Context::background(), request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, FailureKind::invalidArgument);
  }
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST(CurlTransport, ACancelledNameLookupHoldsUpNoOtherExchange) {
  FakeHttpServer server;
  server.on("GET", "/", Reply(200).body("served"));
  CurlTransport transport;
  // Before the transport ends, even when the test fails.
  struct Release {
    ~Release() { nimbrel::testing::releaseHeldLookups(); }
  } release;

  auto lookup = Context::background().withCancel();
  std::jthread cancel([&] {
    ASSERT_TRUE(nimbrel::testing::waitForHeldLookup(10s));
    lookup.cancel();
  });
  auto held =
      transport.roundTrip(lookup, get(std::string("http://") + nimbrel::testing::kHeldHost + "/"));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind, FailureKind::cancelled);
  cancel.join();

  // The resolver still holds the lookup; the driver must not wait for it.
  auto other = transport.roundTrip(Context::background().withTimeout(10s), get(server.url()));
  ASSERT_TRUE(other.has_value()) << other.error().detail;
  EXPECT_EQ(readAll(*other->body), "served");
}

TEST(CurlTransport, RedirectsOnTheWireDropCredentialsForAnotherHost) {
  FakeHttpServer server;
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
  auto hop = server.requests().at(1);
  EXPECT_EQ(hop.method, "GET");
  EXPECT_EQ(hop.body, "");
  EXPECT_EQ(hop.header("X-Keep"), "yes");
  EXPECT_FALSE(hop.header("Authorization").has_value());
  EXPECT_FALSE(hop.header("Cookie").has_value());
}

TEST(CurlTransport, LargeBodyStreamsWithinTheBufferBound) {
  constexpr std::uint64_t kSize = 256ull << 20;
  constexpr std::size_t kBuffer = 256 * 1024;
  FakeHttpServer server;
  server.on("GET", "/big", Reply(200).generatedBody(kSize));
  CurlTransport transport({.bodyBufferBytes = kBuffer});
  auto response = transport.roundTrip(Context::background(), get(server.url("/big")));
  ASSERT_TRUE(response.has_value()) << response.error().detail;

  std::vector<char> piece(64 * 1024);
  std::uint64_t received = 0;
  auto readSome = [&](std::uint64_t until) {
    while (received < until) {
      auto got = response->body->read(piece.data(), piece.size());
      ASSERT_TRUE(got.has_value()) << got.error().detail;
      ASSERT_GT(*got, 0u);
      ASSERT_EQ(std::string_view(piece.data(), *got), test_support::generatedBytes(received, *got));
      received += *got;
    }
  };
  readSome(8 << 20);
  // A reader that stops holds the upstream back: only the buffer and the
  // kernel's socket buffers lie between what was sent and what was read.
  auto sent = settledBodyBytes(server);
  EXPECT_LT(sent - received, kBuffer + (16u << 20));
  readSome(kSize);
  auto end = response->body->read(piece.data(), piece.size());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
}

TEST(CurlTransport, ClosingABodyEarlyEndsTheExchangeAndItsConnection) {
  FakeHttpServer server;
  server.on("GET", "/big", Reply(200).generatedBody(64 << 20));
  CurlTransport transport({.bodyBufferBytes = 64 * 1024});
  auto response = transport.roundTrip(Context::background(), get(server.url("/big")));
  ASSERT_TRUE(response.has_value());
  char piece[1024];
  ASSERT_TRUE(response->body->read(piece, sizeof piece).has_value());
  response->body->close();
  EXPECT_TRUE(server.waitForClosedConnections(1));
  EXPECT_FALSE(response->body->read(piece, sizeof piece).has_value());
}

TEST(CurlTransport, CancellationReachesAWaitingExchange) {
  FakeHttpServer server, halting;
  server.on("GET", "/silent", Reply(200).stallBeforeHead());
  halting.on("GET", "/halting", Reply(200).generatedBody(1 << 20).stallAfter(1000));
  CurlTransport transport;

  auto head = Context::background().withCancel();
  std::jthread cancelHead([&] {
    ASSERT_TRUE(server.waitForStalled(1));
    head.cancel();
  });
  auto waitingForHead = transport.roundTrip(head, get(server.url("/silent")));
  ASSERT_FALSE(waitingForHead.has_value());
  EXPECT_EQ(waitingForHead.error().kind, FailureKind::cancelled);
  cancelHead.join();

  auto body = Context::background().withCancel();
  auto response = transport.roundTrip(body, get(halting.url("/halting")));
  ASSERT_TRUE(response.has_value());
  std::jthread cancelBody([&] {
    ASSERT_TRUE(halting.waitForStalled(1));
    body.cancel();
  });
  auto read = readAll(*response->body);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, FailureKind::cancelled);
}

TEST(CurlTransport, FailuresAreToldApart) {
  FakeHttpServer tls({.tls = true});
  tls.on("GET", "/", Reply(200).body("secret"));
  FakeHttpServer plain;
  plain.on("GET", "/slow", Reply(200).stallBeforeHead());
  plain.on("GET", "/cut", Reply(200).generatedBody(1 << 20).resetAfter(4096));
  plain.on("GET", "/huge-head", Reply(200).header("X-Big", std::string(8192, 'x')));
  test_support::RefusingPort refusing;

  CurlTransport transport({.maxResponseHeaderBytes = 4096});
  CurlTransport misconfigured({.extraCaCertificatesPem = "not a certificate"});
  // Its head timeout is short; the other cases must not depend on how fast a
  // handshake is under a sanitizer.
  CurlTransport impatient({.responseHeaderTimeout = 100ms});
  struct Case {
    std::string name;
    CurlTransport& transport;
    std::string url;
    Context ctx;
    FailureKind kind;
  };
  const Case cases[] = {
      {"self-signed certificate", transport, tls.url(), Context::background(),
       FailureKind::tlsVerification},
      {"our own trusted certificates unusable", misconfigured, tls.url(), Context::background(),
       FailureKind::network},
      {"connection refused", transport, refusing.url(), Context::background(),
       FailureKind::network},
      {"no head in time", impatient, plain.url("/slow"), Context::background(),
       FailureKind::timeout},
      {"caller's deadline", transport, plain.url("/slow"), Context::background().withTimeout(20ms),
       FailureKind::deadlineExceeded},
      {"head over the limit", transport, plain.url("/huge-head"), Context::background(),
       FailureKind::network},
      {"reset mid-body", transport, plain.url("/cut"), Context::background(), FailureKind::network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = c.transport.roundTrip(c.ctx, get(c.url));
    Result<std::string> outcome = response ? readAll(*response->body)
                                           : Result<std::string>(std::unexpected(response.error()));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, c.kind) << outcome.error().detail;
  }
  plain.releaseStalls();
}

TEST(CurlTransport, TrustedCertificateCarriesTheExchange) {
  FakeHttpServer tls({.tls = true});
  tls.on("GET", "/", Reply(200).body("over tls"));
  CurlTransport transport({.extraCaCertificatesPem = tls.certificatePem()});
  auto response = transport.roundTrip(Context::background(), get(tls.url()));
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(readAll(*response->body), "over tls");
}

TEST(CurlTransport, ManyExchangesAtOnce) {
  FakeHttpServer server;
  server.on("GET", "/n", Reply(200).generatedBody(200 * 1024));
  CurlTransport transport({.bodyBufferBytes = 32 * 1024});
  std::vector<std::jthread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        auto response = transport.roundTrip(Context::background(), get(server.url("/n")));
        if (!response) continue;
        auto all = readAll(*response->body);
        if (all && *all == test_support::generatedBytes(0, 200 * 1024)) good.fetch_add(1);
      }
    });
  }
  callers.clear();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace nimbrel::net

// What every libcurl transport promises, whichever thread drives it: request
// text checked, failures told apart, contexts and early closes obeyed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nimbrel/net/curl_stream_transport.h"
#include "nimbrel/net/curl_transport.h"
#include "tests/net/body_reading.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/joining_thread.h"
#include "tests/support/refusing_port.h"

namespace nimbrel::net {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::Reply;

// Maps a transport to its settings type. The general template is only declared, so adding a
// transport to the list below without its own specialisation fails to compile.
template <class Transport>
struct SettingsOf;
template <>
struct SettingsOf<CurlTransport> {
  using type = CurlTransportSettings;
};
template <>
struct SettingsOf<CurlStreamTransport> {
  using type = CurlStreamTransportSettings;
};

// The settings type depends on the template argument, so a test that builds settings must name it
// again through typename TestFixture::Settings.
template <class Transport>
class TransportContract : public ::testing::Test {
 protected:
  using Settings = typename SettingsOf<Transport>::type;
};

using Transports = ::testing::Types<CurlTransport, CurlStreamTransport>;
// Each TYPED_TEST below is built and run once per transport, with TypeParam naming the one under
// test. A promise that holds for one transport alone does not belong here.
TYPED_TEST_SUITE(TransportContract, Transports);

TYPED_TEST(TransportContract, RefusesRequestTextThatWouldBreakItsLine) {
  FakeHttpServer server;
  server.on("GET", "/", Reply(200));
  TypeParam transport;
  struct Case {
    const char* name;
    std::string method;
    std::string header;
    std::string value;
  };
  // One bad character per case, in the value, the name or the method. The NUL case gives its
  // length, 5, because a plain literal would end at the NUL and leave a harmless "a=1".
  const Case cases[] = {
      {"line feed in a value", "GET", "Cookie", "a=1\nX-Injected: 1"},
      {"carriage return in a value", "GET", "Cookie", "a=1\rX-Injected: 1"},
      {"NUL in a value", "GET", "Cookie", std::string("a=1\0b", 5)},
      {"vertical tab in a value", "GET", "Cookie", "a=1;\vb=2"},
      {"escape in a value", "GET", "Cookie", "\x1B[0ma=1"},
      {"DEL in a value", "GET", "Cookie", "a=1\x7F"},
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
  // Refusal has to come before connecting: after nine bad requests the server has seen no
  // connection at all, so no part of a forged line can have been sent.
  EXPECT_EQ(server.connectionsAccepted(), 0u);

  // A tab is white space a header value may hold.
  Request tabbed = get(server.url());
  tabbed.headers.add("X-A", "a\tb");
  ASSERT_TRUE(transport.roundTrip(Context::background(), tabbed).has_value());
  EXPECT_EQ(server.requests().at(0).header("X-A"), "a\tb");
}

TYPED_TEST(TransportContract, ClosingABodyEarlyEndsTheExchangeAndItsConnection) {
  FakeHttpServer server;
  // 64 << 20 is 67108864 bytes, and the test reads at most 1024 of them, so the server is still
  // sending when the body is closed.
  server.on("GET", "/big", Reply(200).generatedBody(64 << 20));
  TypeParam transport;
  auto response = transport.roundTrip(Context::background(), get(server.url("/big")));
  ASSERT_TRUE(response.has_value());
  char piece[1024];
  ASSERT_TRUE(response->body->read(piece, sizeof piece).has_value());
  response->body->close();
  EXPECT_TRUE(server.waitForClosedConnections(1));
  // A closed body reports a failure on a further read and not an end of data, so a caller cannot
  // take the cut body for a complete one.
  EXPECT_FALSE(response->body->read(piece, sizeof piece).has_value());
}

// A server that answers a HEAD with a body leaves bytes in the connection that
// would pass for the next answer.
TYPED_TEST(TransportContract, AHeadAnsweredWithABodyLeavesTheNextRequestItsOwnAnswer) {
  // The stray text is a complete answer with a matching length of 5. A transport that reused the
  // connection would parse it without complaint and return "stale" for the next request.
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
  FakeHttpServer server;
  server.on("HEAD", "/probe", Reply(200).body(stray).afterAnswer(stray, 100ms));
  server.on("GET", "/next", Reply(200).body("fresh"));
  TypeParam transport;
  auto probe = get(server.url("/probe"));
  probe.method = "HEAD";
  auto probed = transport.roundTrip(Context::background(), probe);
  ASSERT_TRUE(probed.has_value()) << probed.error().detail;
  probed->body->close();
  // The next request is held back until the stray bytes have settled. Sent earlier, it could pass
  // or fail by timing alone.
  ASSERT_TRUE(strayBytesSettled(server, stray.size()));

  auto next = transport.roundTrip(Context::background(), get(server.url("/next")));
  ASSERT_TRUE(next.has_value()) << next.error().detail;
  EXPECT_EQ(readAll(*next->body), "fresh");
  // Two connections for two requests: the one that carried the HEAD was not used again.
  EXPECT_EQ(server.connectionsAccepted(), 2u);
}

TYPED_TEST(TransportContract, CancellationReachesTheHeadAndTheBody) {
  // One server per half of the test, so that each wait for one stalled or closed connection counts
  // only its own exchange.
  FakeHttpServer server, halting;
  server.on("GET", "/silent", Reply(200).stallBeforeHead());
  // The head and 1000 bytes of 1048576 arrive before the stall, so roundTrip succeeds and the
  // cancel reaches the exchange while its body is being read.
  halting.on("GET", "/halting", Reply(200).generatedBody(1 << 20).stallAfter(1000));
  TypeParam transport;

  // Bounded: a cancel that never arrives ends each exchange as a deadline.
  auto head = Context::background().withTimeout(10s).withCancel();
  // Cancelling only after the server reports the stall proves that the request was under way, not
  // refused because its context had already ended.
  test_support::JoiningThread cancelHead([&] {
    ASSERT_TRUE(server.waitForStalled(1));
    head.cancel();
  });
  auto waitingForHead = transport.roundTrip(head, get(server.url("/silent")));
  ASSERT_FALSE(waitingForHead.has_value());
  EXPECT_EQ(waitingForHead.error().kind, FailureKind::cancelled);
  cancelHead.join();

  // A cancelled context stays cancelled, so the second half needs a fresh one.
  auto body = Context::background().withTimeout(10s).withCancel();
  auto response = transport.roundTrip(body, get(halting.url("/halting")));
  ASSERT_TRUE(response.has_value());
  test_support::JoiningThread cancelBody([&] {
    ASSERT_TRUE(halting.waitForStalled(1));
    body.cancel();
  });
  auto relayed = relayAll(*response->body);
  ASSERT_FALSE(relayed.has_value());
  EXPECT_EQ(relayed.error().kind, FailureKind::cancelled);
  response->body->close();
  EXPECT_TRUE(halting.waitForClosedConnections(1));
}

TYPED_TEST(TransportContract, FailuresAreToldApart) {
  using Settings = typename TestFixture::Settings;
  FakeHttpServer tls({.tls = true});
  tls.on("GET", "/", Reply(200).body("secret"));
  FakeHttpServer plain;
  plain.on("GET", "/slow", Reply(200).stallBeforeHead());
  plain.on("GET", "/cut", Reply(200).generatedBody(1 << 20).resetAfter(4096));
  plain.on("GET", "/huge-head", Reply(200).header("X-Big", std::string(8192, 'x')));
  test_support::RefusingPort refusing;

  // The limit of 4096 bytes is half the 8192-byte X-Big header served at /huge-head, so that head
  // goes over it with one field.
  TypeParam transport(Settings{.connection = {.maxResponseHeaderBytes = 4096}});
  // This certificate text cannot be parsed. The failure is on our side, so it is expected as
  // network and not as tlsVerification, which would blame the server's certificate.
  TypeParam misconfigured(Settings{.connection = {.extraCaCertificatesPem = "not a certificate"}});
  // Its head timeout is short; the other cases must not depend on how fast a
  // handshake is under a sanitizer.
  TypeParam impatient(Settings{.connection = {.responseHeaderTimeout = 100ms}});
  struct Case {
    std::string name;
    TypeParam& transport;
    std::string url;
    Context ctx;
    FailureKind kind;
  };
  // The two cases on /slow differ only in which limit runs out first. With 100 ms for the head and
  // 10 s for the caller the result is timeout; with the caller's 20 ms deadline it is
  // deadlineExceeded.
  const Case cases[] = {
      {"self-signed certificate", transport, tls.url(), Context::background(),
       FailureKind::tlsVerification},
      {"our own trusted certificates unusable", misconfigured, tls.url(), Context::background(),
       FailureKind::network},
      {"connection refused", transport, refusing.url(), Context::background(),
       FailureKind::network},
      {"no head in time", impatient, plain.url("/slow"), Context::background().withTimeout(10s),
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
    // Some failures end roundTrip itself, while the reset after 4096 bytes can show up only when
    // the body is read. Both are folded into one result so that each case has a single kind to
    // compare.
    Result<std::string> outcome = response ? relayAll(*response->body)
                                           : Result<std::string>(std::unexpected(response.error()));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, c.kind) << outcome.error().detail;
  }
}

TYPED_TEST(TransportContract, TrustedCertificateCarriesTheExchange) {
  using Settings = typename TestFixture::Settings;
  FakeHttpServer tls({.tls = true});
  tls.on("GET", "/", Reply(200).body("over tls"));
  // The server's self-signed certificate is added as a trusted one. Without it the same exchange
  // ends in tlsVerification, as the first case above shows.
  TypeParam transport(Settings{.connection = {.extraCaCertificatesPem = tls.certificatePem()}});
  auto response = transport.roundTrip(Context::background(), get(tls.url()));
  ASSERT_TRUE(response.has_value()) << response.error().detail;
  EXPECT_EQ(readAll(*response->body), "over tls");
}

TYPED_TEST(TransportContract, ManyExchangesAtOnce) {
  FakeHttpServer server;
  server.on("GET", "/n", Reply(200).generatedBody(200 * 1024));
  // All the threads share this one transport, which is the point of the test.
  TypeParam transport;
  std::vector<test_support::JoiningThread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        auto response = transport.roundTrip(Context::background(), get(server.url("/n")));
        // A failed exchange is not reported here. It leaves the total short of 8 callers times 5
        // rounds, 40.
        if (!response) continue;
        auto all = readAll(*response->body);
        // Comparing the whole 204800 bytes, not just the length, also catches data mixed up
        // between exchanges.
        if (all && *all == test_support::generatedBytes(0, 200 * 1024)) good.fetch_add(1);
      }
    });
  }
  // Destroying the threads joins them, so the total is read only after every caller has finished.
  callers.clear();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace nimbrel::net

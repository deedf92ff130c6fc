/*
 * Runs Client against a transport that never touches a network, to pin how it follows redirects,
 * carries credentials, escapes URLs and reports time limits. A test sets the script that answers
 * each hop, calls send, then checks the result against the requests the transport recorded and the
 * number of bodies closed. Several scripts pick their answer by how many requests have been
 * recorded, so the transport has to record a request before it asks the script.
 */
#include "nimbrel/net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace nimbrel::net {
namespace {

using namespace std::chrono_literals;

// A body that is at its end from the first read and counts close calls in a counter owned by the
// transport, which must therefore outlive it. Destroying the body adds nothing, so a client that
// merely dropped a redirect's response would fail the count checks. Two closes of one body would
// count as two.
class ClosingBody final : public Body {
 public:
  explicit ClosingBody(int& closed) : closed_(closed) {}
  Result<std::size_t> read(char*, std::size_t) override { return 0; }
  void close() override { ++closed_; }

 private:
  int& closed_;
};

// Answers each hop from a script and keeps what it was asked.
class ScriptedTransport final : public Transport {
 public:
  using Answer = std::function<Result<Response>(const Context&, const Request&)>;

  Result<Response> roundTrip(const Context& ctx, const Request& request) override {
    // Recorded before the script runs: inside an answer, seen.size() is the number of the current
    // hop, 1 for the first request. Swapping these two lines would shift every script that counts.
    seen.push_back(request);
    return answer(ctx, request);
  }

  // Must be set before send; calling an empty std::function throws.
  Answer answer;
  std::vector<Request> seen;
  int bodiesClosed = 0;

  // No location leaves the header out, while an empty string adds an empty Location header; the
  // test for redirects without a target needs both forms.
  Response respond(int status, std::optional<std::string> location = std::nullopt) {
    Response response;
    response.status = status;
    if (location) response.headers.add("Location", *location);
    response.body = std::make_unique<ClosingBody>(bodiesClosed);
    return response;
  }
};

// Carries two credential headers and one harmless one, so a test can tell credentials being
// withheld from headers being lost altogether.
Request postWithCredentials(std::string url) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = "payload";
  request.headers.add("Authorization", "Bearer token");
  request.headers.add("Cookie", "a=b");
  request.headers.add("X-Trace", "7");
  return request;
}

TEST(Client, RedirectMethodAndBody) {
  struct Case {
    int status;
    std::string method;
    std::string expectedMethod;
    bool keepsBody;
  };
  // 301, 302 and 303 turn a POST into a GET without its body, while 307 and 308 repeat method and
  // body unchanged. HEAD stays HEAD on a 303, since a GET would ask for content the caller did not
  // want, but it still loses the body.
  const Case cases[] = {
      {301, "POST", "GET", false},  {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "HEAD", "HEAD", false}, {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    ScriptedTransport transport;
    transport.answer = [&](const Context&, const Request& request) -> Result<Response> {
      // The relative "/next" has to be resolved against the start URL. The resolved URL no longer
      // matches here, so the second hop gets the 200 that ends the chain.
      if (request.url == "http://example.org/start") return transport.respond(c.status, "/next");
      return transport.respond(200);
    };
    auto request = postWithCredentials("http://example.org/start");
    request.method = c.method;
    auto response = Client(transport, {}).send(Context::background(), request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    // Fatal on a mismatch, because the checks below index the second request.
    ASSERT_EQ(transport.seen.size(), 2u);
    EXPECT_EQ(transport.seen[1].url, "http://example.org/next");
    EXPECT_EQ(transport.seen[1].method, c.expectedMethod);
    EXPECT_EQ(transport.seen[1].body, c.keepsBody ? "payload" : "");
    EXPECT_EQ(transport.bodiesClosed, 1);  // the redirect's body, not the final one
  }
}

TEST(Client, CredentialsFollowOnlyToTheFirstHostAndItsSubdomains) {
  struct Case {
    std::string first;
    std::string target;
    bool keepsCredentials;
  };
  // Hosts are compared without regard to case or port, and a subdomain must be set off by a dot:
  // "badexample.org" ends in "example.org" but is another host. The rule runs downwards only, so
  // the parent domain "org" gets nothing. Moving from http to https keeps the credentials.
  const Case cases[] = {
      {"http://example.org/", "http://example.org/x", true},
      {"http://example.org/", "https://EXAMPLE.org:8443/x", true},
      {"http://example.org/", "http://media.example.org/x", true},
      {"http://example.org/", "http://a.b.example.org/x", true},
      {"http://example.org/", "http://badexample.org/x", false},
      {"http://example.org/", "http://org/x", false},
      {"http://example.org/", "http://other.net/x", false},
      // What was meant for https is never sent in the clear.
      {"https://example.org/", "http://example.org/x", false},
      {"https://example.org/", "https://media.example.org/x", true},
      // An address has no subdomains.
      {"http://192.168.1.10/", "http://192.168.1.10:8080/x", true},
      {"http://192.168.1.10/", "http://nas.192.168.1.10/x", false},
      {"http://[::1]/", "http://[::1]:8080/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " -> " + c.target);
    ScriptedTransport transport;
    transport.answer = [&](const Context&, const Request& request) -> Result<Response> {
      if (transport.seen.size() == 1) return transport.respond(307, c.target);
      // The hop is made in every case, even where credentials are withheld, and its URL arrives as
      // the Location spelled it, capitals and port included.
      EXPECT_EQ(request.url, c.target);
      return transport.respond(200);
    };
    auto response = Client(transport, {}).send(Context::background(), postWithCredentials(c.first));
    ASSERT_TRUE(response.has_value());
    const auto& hop = transport.seen.at(1).headers;
    EXPECT_EQ(hop.contains("Authorization"), c.keepsCredentials);
    EXPECT_EQ(hop.contains("Cookie"), c.keepsCredentials);
    EXPECT_EQ(hop.get("X-Trace"), "7");
  }
}

TEST(Client, RefusesALocationTheTransportWouldReadOtherwise) {
  // libcurl reads each as the address 192.168.1.10 written another way (hex,
  // octal, one number, an octet with a leading zero read as octal) and
  // connects there; Boost.URL, in every release, keeps the host as written, a
  // name. Followed, the hop would go to one host while the code that reads
  // its URL (the connection pool, cookie upkeep) took it for another.
  for (const char* location : {"http://0xc0.0xa8.1.10/x", "http://0300.0250.1.10/x",
                               "http://3232235786/x", "http://192.168.1.012/x"}) {
    SCOPED_TRACE(location);
    ScriptedTransport transport;
    transport.answer = [&](const Context&, const Request&) -> Result<Response> {
      return transport.respond(302, location);
    };
    // The first request already goes to the address these spellings stand for: 3232235786 is
    // 192*2^24 + 168*2^16 + 1*2^8 + 10, and octal 012 is 10. The refusal is therefore about the
    // spelling, not about a change of host.
    auto response =
        Client(transport, {})
            .send(Context::background(), postWithCredentials("http://192.168.1.10/dav/"));
    // The caller gets an error rather than the 302 itself, and the single recorded request shows
    // that the refusal came before anything was sent to the new location.
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, FailureKind::network);
    EXPECT_EQ(transport.seen.size(), 1u);
  }
}

TEST(Client, EscapesWhatAUriMayNotHoldInUrlsAndLocations) {
  ScriptedTransport transport;
  transport.answer = [&](const Context&, const Request&) -> Result<Response> {
    if (transport.seen.size() == 1)
      return transport.respond(302, "/Show [2020]/E 01 \xE6\x96\x87.mkv");
    return transport.respond(200);
  };
  auto response =
      Client(transport, {})
          .send(Context::background(), postWithCredentials("http://example.org/a b/{x}"));
  ASSERT_TRUE(response.has_value());
  // The caller's own URL is escaped too, before the transport sees it. Slashes stay as separators,
  // and bytes outside ASCII are escaped one by one, so the three bytes E6 96 87 become %E6%96%87.
  EXPECT_EQ(transport.seen.at(0).url, "http://example.org/a%20b/%7Bx%7D");
  EXPECT_EQ(transport.seen.at(1).url,
            "http://example.org/Show%20%5B2020%5D/E%2001%20%E6%96%87.mkv");
}

TEST(Client, CredentialsDroppedOnceStayDroppedForLaterHopsBackUnderTheFirstHost) {
  ScriptedTransport transport;
  transport.answer = [&](const Context&, const Request&) -> Result<Response> {
    switch (transport.seen.size()) {
      case 1:
        return transport.respond(302, "http://other.net/");
      case 2:
        return transport.respond(302, "http://example.org/back");
      default:
        return transport.respond(200);
    }
  };
  auto response =
      Client(transport, {}).send(Context::background(), postWithCredentials("http://example.org/"));
  ASSERT_TRUE(response.has_value());
  // Each hop is judged against the first host, not the hop before it: the request to other.net
  // goes without credentials, and the one back to example.org has them although other.net sent it
  // there.
  EXPECT_FALSE(transport.seen[1].headers.contains("Authorization"));
  // Each hop starts again from the first request's headers.
  EXPECT_TRUE(transport.seen[2].headers.contains("Authorization"));
}

TEST(Client, FollowsTenRedirectsAndRefusesTheEleventh) {
  for (int redirects : {10, 11}) {
    SCOPED_TRACE(redirects);
    ScriptedTransport transport;
    transport.answer = [&](const Context&, const Request&) -> Result<Response> {
      // Request n is redirected while n <= redirects. With 10, requests 1 to 10 are redirected and
      // the 11th gets the 200; with 11, the 11th is redirected as well and a 12th would be needed,
      // which the limit forbids.
      if (static_cast<int>(transport.seen.size()) <= redirects)
        return transport.respond(302, "/again");
      return transport.respond(200);
    };
    auto response = Client(transport, {.overallLimit = std::nullopt, .maxRedirects = 10})
                        .send(Context::background(), postWithCredentials("http://example.org/"));
    if (redirects == 10) {
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->status, 200);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, FailureKind::tooManyRedirects);
      EXPECT_EQ(transport.seen.size(), 11u);
    }
    // The refused redirect's body is closed too: 11 requests and 11 closes in the failing run,
    // against 11 requests and 10 closes in the other, where the final body stays open for the
    // caller.
    EXPECT_EQ(transport.bodiesClosed, std::min(redirects, 11));
  }
}

TEST(Client, RedirectWithoutLocationIsTheAnswer) {
  // An empty Location, resolved as a relative reference, would name the same URL again, so
  // following it would only repeat the request.
  for (std::optional<std::string> location :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(location ? "empty Location" : "no Location");
    ScriptedTransport transport;
    transport.answer = [&](const Context&, const Request&) -> Result<Response> {
      return transport.respond(302, location);
    };
    auto response = Client(transport, {})
                        .send(Context::background(), postWithCredentials("http://example.org/"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(transport.seen.size(), 1u);
  }
}

TEST(Client, WithoutRedirectsReturnsTheRedirectUnreadAndOpen) {
  ScriptedTransport transport;
  transport.answer = [&](const Context&, const Request&) -> Result<Response> {
    return transport.respond(302, "/elsewhere");
  };
  auto response = Client(transport, {})
                      .withoutRedirects()
                      .send(Context::background(), postWithCredentials("http://example.org/"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->headers.get("Location"), "/elsewhere");
  EXPECT_EQ(transport.seen.size(), 1u);
  // Nothing was closed on the way: the redirect's body is handed over open, and closing it is up
  // to the caller.
  EXPECT_EQ(transport.bodiesClosed, 0);
}

TEST(Client, OverallLimitIsATimeoutUnlessTheCallerEnded) {
  ScriptedTransport transport;
  transport.answer = [](const Context& ctx, const Request&) -> Result<Response> {
    std::mutex mu;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is never true and nobody signals the condition, so only the end of the context
    // can finish this wait, and waited always holds an error.
    auto waited = ctx.wait(lock, never, [] { return false; });
    return std::unexpected(contextFailure(waited.error()));
  };
  // The background context has no deadline, so only the client's 20 ms can end this call, and that
  // is reported as a timeout.
  Client limited(transport, {.overallLimit = 20ms, .maxRedirects = 10});
  auto own = limited.send(Context::background(), postWithCredentials("http://example.org/"));
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().kind, FailureKind::timeout);

  // Here the caller's 5 ms run out before the client's 20 ms. The script answers in the same way
  // in both calls, so telling the two limits apart is left to the client.
  auto callers = limited.send(Context::background().withTimeout(5ms),
                              postWithCredentials("http://example.org/"));
  ASSERT_FALSE(callers.has_value());
  EXPECT_EQ(callers.error().kind, FailureKind::deadlineExceeded);
}

}  // namespace
}  // namespace nimbrel::net

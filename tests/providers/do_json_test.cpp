#include <gtest/gtest.h>

#include <thread>

#include "nimbrel/providers/drive_http.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/joining_thread.h"
#include "tests/support/refusing_port.h"
#include "tests/support/result_matchers.h"

namespace nimbrel::providers {
namespace {

using namespace std::chrono_literals;
using test_support::ErrorIs;
using test_support::FakeHttpServer;
using test_support::Reply;

struct Quota {
  std::int64_t total = 0;
  std::string owner;
};

}  // namespace
}  // namespace nimbrel::providers

template <>
struct nimbrel::net::JsonFields<nimbrel::providers::Quota> {
  using Quota = nimbrel::providers::Quota;
  static constexpr auto fields =
      std::tuple{jsonField("total", &Quota::total), jsonField("owner", &Quota::owner)};
};

namespace nimbrel::providers {
namespace {

Result<JsonReply> getJson(const Context& ctx, const std::string& url, Quota& quota) {
  return DoJSON(providerHTTPClient(), ctx, "GET", url, {}, std::nullopt, quota);
}

TEST(DoJSON, BindsTheFirstValueAndIgnoresWhatFollows) {
  FakeHttpServer server;
  server.on("POST", "/api", Reply(200).body(R"({"total":5,"Owner":"me"} trailing garbage)"));
  Quota quota;
  auto reply = DoJSON(providerHTTPClient(), Context::background(), "POST", server.url("/api"),
                      {{"x-api-key", "k"}, {"content-type", "application/json"}},
                      std::string(R"({"q":1})"), quota);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(quota.total, 5);
  EXPECT_EQ(quota.owner, "me");

  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.body, R"({"q":1})");
  EXPECT_EQ(seen.header("X-Api-Key"), "k");
  bool canonical = false;
  for (const auto& [name, value] : seen.headers) canonical |= name == "X-Api-Key";
  EXPECT_TRUE(canonical);
  EXPECT_EQ(seen.header("User-Agent"), "nimbrel/0.2.0");
}

TEST(DoJSON, AnswersAndStatusesMapToErrors) {
  FakeHttpServer server;
  server.on("GET", "/empty", Reply(200));
  server.on("GET", "/not-json", Reply(200).body("<html>"));
  server.on("GET", "/cut", Reply(200).body("{\"total\":"));
  server.on("GET", "/wrong-type", Reply(200).body(R"({"total":"many"})"));
  const std::pair<int, const ErrorRef*> statuses[] = {
      {401, &ErrAuthenticationExpired},
      {403, &ErrAccessDenied},
      {404, &ErrNotFound},
      {410, &ErrNotFound},
      {408, &ErrNetworkTimeout},
      {504, &ErrNetworkTimeout},
      {429, &ErrRateLimited},
      {500, &ErrProviderUnavailable},
      {302, &ErrProviderUnavailable},
      {300, &ErrProviderUnavailable},
  };
  std::vector<std::pair<std::string, const ErrorRef*>> cases = {
      {"/empty", &ErrProviderUnavailable},
      {"/not-json", &ErrProviderUnavailable},
      {"/cut", &ErrProviderUnavailable},
      {"/wrong-type", &ErrProviderUnavailable},
  };
  for (const auto& [status, error] : statuses) {
    auto path = "/status/" + std::to_string(status);
    server.on("GET", path, Reply(static_cast<unsigned>(status)).body("{}"));
    cases.emplace_back(path, error);
  }
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    Quota quota;
    auto reply = getJson(Context::background(), server.url(path), quota);
    EXPECT_THAT(reply, ErrorIs(*error));
  }
}

TEST(DoJSON, ReadsNoMoreThanTheCap) {
  FakeHttpServer server;
  // One JSON string that only ends past 24 MiB: what fits under the cap is
  // an unfinished value.
  std::string huge = "\"" + std::string(kMaxDriveAnswerBytes, 'a') + "\"";
  server.on("GET", "/huge", Reply(200).body(huge));
  auto cut = DoJSON(providerHTTPClient(), Context::background(), "GET", server.url("/huge"), {},
                    std::nullopt);
  EXPECT_THAT(cut, ErrorIs(ErrProviderUnavailable));

  std::string fits = "\"" + std::string(kMaxDriveAnswerBytes - 2, 'a') + "\"";
  server.on("GET", "/fits", Reply(200).body(fits));
  auto whole = DoJSON(providerHTTPClient(), Context::background(), "GET", server.url("/fits"), {},
                      std::nullopt);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->value.as_string().size(), kMaxDriveAnswerBytes - 2);
}

TEST(DoJSON, TransportFailuresAndContextEnds) {
  FakeHttpServer tls({.tls = true});
  tls.on("GET", "/", Reply(200).body("{}"));
  FakeHttpServer slow;
  slow.on("GET", "/", Reply(200).stallBeforeHead());
  slow.on("GET", "/halting", Reply(200).body(R"({"total":1})").stallAfter(3));
  test_support::RefusingPort refusing;
  Quota quota;

  auto selfSigned = getJson(Context::background(), tls.url(), quota);
  EXPECT_THAT(selfSigned, ErrorIs(ErrSecureConnectionFailed));

  auto refused = getJson(Context::background(), refusing.url(), quota);
  EXPECT_THAT(refused, ErrorIs(ErrNetworkUnavailable));

  auto invalid = getJson(Context::background(), "ftp://example.org/x", quota);
  EXPECT_THAT(invalid, ErrorIs(ErrInvalidRequest));

  // A credential pasted with a control byte never reaches the wire.
  for (std::string_view cookie : {"a=1\r\nX: 1", "a=1\vb=2", "a=1\x7F"}) {
    SCOPED_TRACE(cookie);
    auto broken = DoJSON(providerHTTPClient(), Context::background(), "GET", refusing.url(),
                         {{"cookie", std::string(cookie)}}, std::nullopt, quota);
    EXPECT_THAT(broken, ErrorIs(ErrInvalidRequest));
  }

  auto expired = getJson(Context::background().withTimeout(50ms), slow.url(), quota);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().contextError(), net::ContextError::deadlineExceeded);
  EXPECT_EQ(SafeError(expired.error()).get(), ErrNetworkTimeout.get());

  // Once the answer has come, a body the deadline cuts is an unreadable one.
  auto cut = getJson(Context::background().withTimeout(300ms), slow.url("/halting"), quota);
  EXPECT_THAT(cut, ErrorIs(ErrProviderUnavailable));

  // Bounded: a cancel that never arrives ends the exchange as a deadline.
  auto cancellable = Context::background().withTimeout(10s).withCancel();
  test_support::JoiningThread canceller([&] {
    ASSERT_TRUE(slow.waitForStalled(1));
    cancellable.cancel();
  });
  auto cancelled = getJson(cancellable, slow.url(), quota);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().contextError(), net::ContextError::cancelled);
  EXPECT_EQ(SafeError(cancelled.error()).get(), ErrProviderUnavailable.get());
}

}  // namespace
}  // namespace nimbrel::providers

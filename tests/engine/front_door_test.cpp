/*
 * Calls handlers over loopback HTTP to check the gate in front of the engine and the decoding of
 * request bodies. The first fixture serves the whole engine and shows that the bearer is judged
 * before the origin. The second serves a single endpoint that echoes what decode bound, so the
 * result can be read back from the answer. GoogleTest builds a new fixture for each test, so no
 * server state carries over from one to the next.
 */
#include <gtest/gtest.h>

#include "nimbrel/envelope.h"
#include "tests/engine/local_server.h"

namespace nimbrel {
namespace {

using test_support::Answer;
using test_support::LocalServer;

class FrontDoor : public ::testing::Test {
 protected:
  // Adds no bearer of its own: a test that wants to be let in passes kBearer.
  Answer get(const std::string& target, const std::vector<net::Headers::Field>& headers) {
    return engine_.call("GET", target, headers);
  }

  test_support::ServedEngine engine_;
};

const std::string kSecret(test_support::kTestSecret);
// Built during static initialization by a function defined in another file. The order of
// initialization does not matter, because kTestSecret is a compile-time constant.
const net::Headers::Field kBearer = test_support::bearer();

TEST_F(FrontDoor, EveryAnswerCarriesTheProtectiveHeaders) {
  // Answered 200, 401, 404 and 403 in turn, so the headers are shown to be present on refusals as
  // well as on success.
  for (const auto& answer :
       {get("/health", {kBearer}), get("/health", {}), get("/nowhere", {kBearer}),
        get("/health", {kBearer, {"Origin", "null"}})}) {
    EXPECT_EQ(answer.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(answer.headers.get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(FrontDoor, BearerIsCheckedFirstAndExactly) {
  // Near misses: a lower-case scheme, one character too many, a second space, and the secret
  // without its first character. The last entry is wrong in both bearer and origin, and its 401
  // rather than 403 shows which check comes first.
  const std::vector<std::vector<net::Headers::Field>> refused = {
      {},
      {{"Authorization", "bearer " + std::string(kSecret)}},
      {{"Authorization", "Bearer " + std::string(kSecret) + "x"}},
      {{"Authorization", "Bearer  " + std::string(kSecret)}},
      {{"Authorization", "Bearer " + std::string(kSecret).substr(1)}},
      {{"Authorization", "Bearer wrong"}, {"Origin", "http://evil.example"}},
  };
  for (const auto& headers : refused) {
    // The empty list has no headers[0] to name the case by.
    SCOPED_TRACE(headers.empty() ? "(none)" : headers[0].second);
    auto answer = get("/health", headers);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.headers.get("X-Tessary-Error"), "unauthorized");
    EXPECT_EQ(answer.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.body, "{\"code\":\"unauthorized\",\"error\":\"云盘连接验证失败。\"}\n");
  }
}

TEST_F(FrontDoor, OriginMustBeOurOwnWhenPresent) {
  const std::pair<std::string, int> cases[] = {
      {"", 200},
      {engine_.baseURL(), 200},
      {"null", 403},
      {"http://127.0.0.1:1", 403},
      {engine_.baseURL() + "/", 403},
      {"http://localhost:" + engine_.baseURL().substr(engine_.baseURL().rfind(':') + 1), 403},
  };
  for (const auto& [origin, status] : cases) {
    SCOPED_TRACE(origin);
    auto answer = get("/health", {kBearer, {"Origin", origin}});
    EXPECT_EQ(answer.status, status);
    if (status == 403) {
      EXPECT_EQ(answer.headers.get("X-Tessary-Error"), "invalid_request");
    }
  }
}

TEST_F(FrontDoor, HealthAndExactPathDispatch) {
  // The query takes no part in matching the path, which otherwise has to match exactly, as the 404
  // cases below show.
  auto health = get("/health?probe=1", {kBearer});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"version\":\"0.2.0\"}\n");

  for (std::string path : {"/health/", "/Health", "/v1/unknown", "/"}) {
    SCOPED_TRACE(path);
    auto answer = get(path, {kBearer});
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "404 page not found\n");
    // An unknown path gets plain text and no error header, so a client can tell it from a refusal
    // in the envelope.
    EXPECT_FALSE(answer.headers.contains("X-Tessary-Error"));
  }

  // Methods are case-sensitive, so "get" is not GET, and HEAD is not served as a GET either.
  for (std::string method : {"HEAD", "POST", "get"}) {
    SCOPED_TRACE(method);
    auto answer = engine_.call(method, "/health", {kBearer});
    EXPECT_EQ(answer.status, 405);
    EXPECT_EQ(answer.headers.get("X-Tessary-Error"), "invalid_request");
    // Differs from the 405 that decode gives, which does name the allowed method.
    EXPECT_FALSE(answer.headers.contains("Allow"));
  }
}

// The default of `count` shows in the echo: a body that leaves it out, or is null, comes back with
// 0.
struct Probe {
  std::string name;
  std::int64_t count = 0;
};

}  // namespace
}  // namespace nimbrel

// A specialization has to be declared in a namespace enclosing the primary template, so the
// unnamed namespace is closed before it and reopened after. Probe can still be named from here
// because it is the same source file.
template <>
struct nimbrel::net::JsonFields<nimbrel::Probe> {
  static constexpr auto fields = std::tuple{jsonField("name", &nimbrel::Probe::name),
                                            jsonField("count", &nimbrel::Probe::count)};
};

namespace nimbrel {
namespace {

// A POST endpoint that echoes what decode bound.
class Decoding : public ::testing::Test {
 protected:
  // Serves the handler without the front door, so posts to it need no bearer and the answers come
  // from decode or the echo.
  Decoding()
      : server_([](const std::string&) -> net::Handler {
          return [](net::ServerRequest& request, net::ResponseWriter& response) {
            auto probe = decode<Probe>(request);
            if (!probe) return writeRefusal(response, probe.error());
            writeJSON(response, 200,
                      boost::json::object{{"name", probe->name}, {"count", probe->count}});
          };
        }) {}

  Answer post(std::string body) { return server_.call("POST", "/probe", {}, std::move(body)); }

  LocalServer server_;
};

TEST_F(Decoding, AcceptsOneValueThenWhitespace) {
  const std::pair<std::string, std::string> accepted[] = {
      {R"({"name":"a&b","count":2})", R"({"count":2,"name":"a\u0026b"})"},
      {"{\"NAME\":\"x\"} \n\t\r\n", R"({"count":0,"name":"x"})"},
      {R"({"name":"first","name":"second","unknown":[1]})", R"({"count":0,"name":"second"})"},
      {"null", R"({"count":0,"name":""})"},
      {R"({"name":null})", R"({"count":0,"name":""})"},
  };
  for (const auto& [body, echoed] : accepted) {
    SCOPED_TRACE(body);
    auto answer = post(body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, echoed + "\n");
  }
}

TEST_F(Decoding, RefusesEverythingElseWithTheEnvelope) {
  // A second value is refused even if both are well formed. Values are not converted to fit: "2"
  // is no number and 1.5 is not rounded. Of the bodies that are not objects, null alone is
  // accepted, in the test above.
  const std::string refused[] = {
      "",
      "   ",
      R"({"name":"a"}{"name":"b"})",
      R"({"name":"a"} x)",
      R"({"name":1})",
      R"({"count":"2"})",
      R"({"count":1.5})",
      "{",
      "[1,2]x",
      "[1,2]",
      R"("x")",
      "3",
      "true",
  };
  for (const auto& body : refused) {
    SCOPED_TRACE(body);
    auto answer = post(body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.headers.get("X-Tessary-Error"), "invalid_request");
    EXPECT_EQ(answer.body,
              "{\"code\":\"invalid_request\",\"error\":\"连接信息不完整或格式不正确。\"}\n");
  }
}

TEST_F(Decoding, BodyLimitIsOneMebibyte) {
  std::string value = R"({"name":"big"})";
  // Padded with trailing spaces, which decode accepts, so that length is the one thing that
  // varies. The value takes 14 bytes and the spaces fill up the rest; the limit itself still
  // passes and one byte more does not.
  std::string exact = value + std::string(kMaxRequestBodyBytes - value.size(), ' ');
  EXPECT_EQ(post(exact).status, 200);
  EXPECT_EQ(post(exact + " ").status, 400);
}

TEST_F(Decoding, OnlyPost) {
  // The handler never looks at the method, so this refusal and its Allow header come from decode
  // and writeRefusal.
  auto answer = server_.call("GET", "/probe", {});
  EXPECT_EQ(answer.status, 405);
  EXPECT_EQ(answer.headers.get("Allow"), "POST");
  EXPECT_EQ(answer.headers.get("X-Tessary-Error"), "invalid_request");
}

}  // namespace
}  // namespace nimbrel

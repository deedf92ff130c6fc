#include "nimbrel/providers/quark.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "nimbrel/net/json_writer.h"
#include "tests/providers/fake_quark_drive.h"
#include "tests/support/result_matchers.h"

namespace nimbrel::providers {
namespace {

using namespace std::chrono_literals;
using test_support::ErrorIs;
using namespace std::string_view_literals;
using namespace test_support;
using ::testing::ElementsAre;

class QuarkTest : public ::testing::Test, protected FakeQuarkDrive {
 protected:
  std::unique_ptr<Quark> client(std::string cookie = "a=1; b=2", int pagesInFlight = 8) {
    auto chosen = settings;
    chosen.pagesInFlight = pagesInFlight;
    return std::make_unique<Quark>(std::move(cookie), chosen, http);
  }

  // The pages the listing asked since request `from`, in page order: pages
  // in flight together reach the drive in any order.
  std::vector<int> pagesAsked(std::size_t from = 0) const {
    auto requests = drive.requests();
    std::vector<int> pages;
    for (auto i = from; i < requests.size(); ++i) pages.push_back(requestedPage(requests[i]));
    std::ranges::sort(pages);
    return pages;
  }

  std::unique_ptr<Quark> connect(std::string_view credential = "a=1; b=2") {
    drive.on("GET", std::string(kQuarkListPath), quarkJson(quarkOk(R"({"list":[]})")));
    auto connection = NewQuark(ctx, credential, settings, http);
    EXPECT_FALSE(connection.error.has_value());
    return std::move(connection.client);
  }

  Context ctx = Context::background();
};

TEST(QuarkSettings, BuiltInValuesAreTheConfiguredOnes) {
  auto builtin = builtinQuarkSettings();
  EXPECT_EQ(builtin.apiBase, "https://drive.quark.cn/1/clouddrive");
  EXPECT_EQ(builtin.webOrigin, "https://pan.quark.cn");
  EXPECT_EQ(builtin.cookieDomain, "quark.cn");
  EXPECT_EQ(kQuarkUserAgent.size(), 192u);
}

TEST_F(QuarkTest, ConnectRefusesMalformedCredentialsWithoutAsking) {
  const std::string_view credentials[] = {"",          "   ",      "\u3000\u00A0", "novalue",
                                          "a=1\nb=2",  "a=1\rb=2", "a=1\0b"sv,     "a=1;\vb=2",
                                          "a=1;\tb=2", "a=1\x7F",  "\x1B[0ma=1"};
  for (auto credential : credentials) {
    SCOPED_TRACE(credential);
    auto connection = NewQuark(ctx, credential, settings, http);
    EXPECT_EQ(connection.client, nullptr);
    ASSERT_TRUE(connection.error.has_value());
    EXPECT_TRUE(connection.error->is(ErrInvalidRequest));
  }
  EXPECT_EQ(drive.requestCount(), 0u);
}

TEST_F(QuarkTest, ConnectTrimsWhiteSpaceOfAnyKindFromTheCredential) {
  for (std::string_view credential : {"\u3000a=1; b=2\u3000", "\u00A0a=1; b=2\u00A0",
                                      "\v\fa=1; b=2\r\n", "\u202Fa=1; b=2\u2028"}) {
    SCOPED_TRACE(credential);
    auto quark = connect(credential);
    ASSERT_TRUE(quark);
    EXPECT_EQ(quark->Credential(), "a=1; b=2");
    EXPECT_EQ(drive.requests().back().header("Cookie"), "a=1; b=2");
  }
}

TEST_F(QuarkTest, ConnectChecksTheLoginWithOneItemOfTheRoot) {
  auto quark = connect("  a=b  ");
  ASSERT_TRUE(quark);
  EXPECT_EQ(quark->Credential(), "a=b");
  EXPECT_EQ(quark->Name(), "夸克网盘");
  EXPECT_EQ(quark->Root(), "0");

  auto requests = drive.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target,
            std::string(kQuarkListPath) + "?_page=1&_size=1&fr=pc&pdir_fid=0&pr=ucpro");
  EXPECT_EQ(sent.header("Host"), std::string(kQuarkAPIHost) + ":" + std::to_string(drive.port()));
  EXPECT_EQ(sent.header("Cookie"), "a=b");
  EXPECT_EQ(sent.header("Accept"), "application/json, text/plain, */*");
  EXPECT_EQ(sent.header("Referer"), kQuarkWebOrigin);
  EXPECT_EQ(sent.header("User-Agent"), kQuarkUserAgent);
  EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
  EXPECT_EQ(sent.body, "");
}

TEST_F(QuarkTest, ConnectKeepsTheClientWhenTheCheckFails) {
  const std::pair<Reply, const ErrorRef*> cases[] = {
      {quarkJson(R"({"status":200,"code":0})"), &ErrProviderUnavailable},
      {quarkJson(R"({"status":200,"code":0,"data":null})"), &ErrProviderUnavailable},
      {quarkJson("{}", 403), &ErrAccessDenied},
  };
  for (const auto& [reply, error] : cases) {
    drive.on("GET", std::string(kQuarkListPath), reply);
    auto connection = NewQuark(ctx, "a=1", settings, http);
    ASSERT_NE(connection.client, nullptr);
    ASSERT_TRUE(connection.error.has_value());
    EXPECT_TRUE(connection.error->is(*error));
  }

  // The refusal renewed the cookie: the host must see the new one.
  drive.on("GET", std::string(kQuarkListPath),
           quarkJson("{}", 401).header("Set-Cookie", "a=2; Path=/; HttpOnly"));
  auto connection = NewQuark(ctx, "a=1", settings, http);
  ASSERT_NE(connection.client, nullptr);
  ASSERT_TRUE(connection.error.has_value());
  EXPECT_TRUE(connection.error->is(ErrAuthenticationExpired));
  EXPECT_EQ(connection.client->Credential(), "a=2");
}

TEST_F(QuarkTest, AnswersAreJudgedByHttpStatusThenBodyThenEnvelope) {
  struct Case {
    unsigned status;
    std::string body;
    const ErrorRef* error;  // null: a provider_error with this message
    std::string_view message = {};
  };
  const Case cases[] = {
      {401, "<html>", &ErrAuthenticationExpired},
      {429, "<html>", &ErrRateLimited},
      {504, "{}", &ErrNetworkTimeout},
      {500, R"({"code":0})", &ErrProviderUnavailable},
      {502, "{}", &ErrProviderUnavailable},
      {403, "<html>", &ErrProviderUnavailable},  // the body is read first
      {403, "{}", &ErrAccessDenied},
      {200, "", &ErrProviderUnavailable},
      {200, "<html>", &ErrProviderUnavailable},
      {200, R"({"status":"ok"})", &ErrProviderUnavailable},
      {200, R"({"code":1.5})", &ErrProviderUnavailable},
      {200, "[]", &ErrProviderUnavailable},
      {200, R"({"code":31001})", &ErrAuthenticationExpired},
      {200, R"({"code":31004})", &ErrAuthenticationExpired},
      {200, R"({"status":401})", &ErrAuthenticationExpired},
      {200, R"({"status":429,"code":7})", &ErrRateLimited},
      {200, R"({"status":403})", &ErrAccessDenied},
      {200, R"({"status":500,"code":0})", nullptr, "夸克网盘暂时无法完成请求（0）。"},
      {200, R"({"status":200,"code":41020})", nullptr, "夸克网盘暂时无法完成请求（41020）。"},
      {404, R"({"code":0})", nullptr, "夸克网盘暂时无法完成请求（0）。"},
      {200, R"({"code":0,"data":null})", &ErrProviderUnavailable},
      {200, R"({"code":0})", &ErrProviderUnavailable},
      {200, R"({"code":0,"data":{"list":"many"}})", &ErrProviderUnavailable},
  };
  auto quark = client();
  for (const auto& [status, body, error, message] : cases) {
    SCOPED_TRACE(std::to_string(status) + " " + body);
    drive.on("GET", std::string(kQuarkListPath), quarkJson(body, status));
    auto listed = quark->List(ctx, "", "");
    ASSERT_FALSE(listed.has_value());
    auto shown = SafeError(listed.error());
    if (error) {
      EXPECT_THAT(listed, ErrorIs(*error));
    } else {
      EXPECT_EQ(shown->Code, "provider_error");
      EXPECT_EQ(shown->Message, message);
    }
  }
  EXPECT_EQ(drive.requestCount(), std::size(cases));
}

TEST_F(QuarkTest, ARefusalThatRenewsTheCookieIsRepeatedOnceWithTheNewCookie) {
  struct Case {
    std::string_view name;
    std::vector<Reply> replies;  // in the order the drive gives them
    bool listed;
    std::vector<std::string> cookiesSent;
  };
  auto renewing = [](unsigned status, std::string body, std::string cookie) {
    return quarkJson(std::move(body), status).header("Set-Cookie", std::move(cookie) + "; Path=/");
  };
  const Case cases[] = {
      {"401 with a renewal",
       {renewing(401, "{}", "b=9"), quarkJson(quarkOk(R"({"list":[]})"))},
       true,
       {"a=1; b=2", "a=1; b=9"}},
      {"envelope refusal with a renewal",
       {renewing(200, R"({"code":31001})", "b=9"), quarkJson(quarkOk(R"({"list":[]})"))},
       true,
       {"a=1; b=2", "a=1; b=9"}},
      {"401 without a renewal", {quarkJson("{}", 401)}, false, {"a=1; b=2"}},
      {"401 whose cookie is a deletion",
       {renewing(401, "{}", "b=; Max-Age=0")},
       false,
       {"a=1; b=2"}},
      {"401 twice",
       {renewing(401, "{}", "b=9"), renewing(401, "{}", "b=10")},
       false,
       {"a=1; b=2", "a=1; b=9"}},
      {"403 with a renewal", {renewing(403, "{}", "b=9")}, false, {"a=1; b=2"}},
  };
  for (const auto& [name, replies, listed, cookiesSent] : cases) {
    SCOPED_TRACE(name);
    FakeHttpServer::Handler script =
        [&replies, answered = std::make_shared<std::size_t>(0)](const RecordedRequest&) {
          return replies.at((*answered)++);
        };
    drive.on("GET", std::string(kQuarkListPath), script);
    auto before = drive.requestCount();
    auto result = client()->List(ctx, "", "");
    EXPECT_EQ(result.has_value(), listed);
    auto requests = drive.requests();
    std::vector<std::string> sent;
    for (auto i = before; i < requests.size(); ++i) sent.push_back(*requests[i].header("Cookie"));
    EXPECT_EQ(sent, cookiesSent);
  }
}

TEST_F(QuarkTest, AnExpiredDeadlineIsReportedAsSuch) {
  drive.on("GET", std::string(kQuarkListPath), Reply(200).stallBeforeHead());
  auto listed = client()->List(ctx.withTimeout(50ms), "", "");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().contextError(), net::ContextError::deadlineExceeded);
}

TEST_F(QuarkTest, AnAnswerWhoseBodyTheDeadlineCutsIsJudgedByItsStatus) {
  struct Case {
    std::string_view name;
    Reply reply;
    const ErrorRef* error;
    std::string_view cookie = "a=1; b=2";
  };
  const Case cases[] = {
      // The deadline has passed: no repeat, although the cookie was renewed.
      {"401 with a renewal",
       quarkJson(R"({"status":401,"code":31001})", 401).header("Set-Cookie", "b=9; Path=/"),
       &ErrAuthenticationExpired, "a=1; b=9"},
      {"429", quarkJson(R"({"status":429})", 429), &ErrRateLimited},
      {"200", quarkJson(quarkOk(R"({"list":[]})")), &ErrProviderUnavailable},
  };
  for (const auto& [name, reply, error, cookie] : cases) {
    SCOPED_TRACE(name);
    drive.on("GET", std::string(kQuarkListPath), Reply(reply).stallAfter(4));
    auto quark = client();
    auto before = drive.requestCount();
    auto listed = quark->List(ctx.withTimeout(300ms), "", "");
    EXPECT_THAT(listed, ErrorIs(*error));
    EXPECT_EQ(drive.requestCount(), before + 1);
    EXPECT_EQ(quark->Credential(), cookie);
  }
}

TEST(UpdateCookie, MovesThePairToTheEndAndKeepsTheOthersAsTheyAre) {
  struct Case {
    std::string_view cookie, name, value, updated;
  };
  const Case cases[] = {
      {"a=1; b=2; c=3", "b", "9", "a=1; c=3; b=9"},
      {"a=1;;b=2", "z", "0", "a=1; b=2; z=0"},
      {"bb=1; b=2", "b", "3", "bb=1; b=3"},
      {" a=1 ;b = 2; b=3", "b", "4", "a=1; b = 2; b=4"},
      {"", "a", "1", "a=1"},
      {"a=x=y", "a", "z", "a=z"},
  };
  for (const auto& [cookie, name, value, updated] : cases) {
    SCOPED_TRACE(cookie);
    EXPECT_EQ(updateCookie(cookie, name, value), updated);
  }
}

constexpr std::string_view kObserved = "a=1; s=1; b=2";

// An answer to a request sent with `sentCookie` that sets `setCookies`.
net::Response answerFrom(std::string url, std::initializer_list<std::string_view> setCookies,
                         std::string sentCookie = std::string(kObserved)) {
  net::Response response;
  response.status = 200;
  response.request.url = std::move(url);
  if (!sentCookie.empty()) response.request.headers.set("Cookie", std::move(sentCookie));
  for (auto cookie : setCookies) response.headers.add("Set-Cookie", std::string(cookie));
  return response;
}

TEST_F(QuarkTest, ObservedAnswersRenewOnlyCookiesMeantForTheApi) {
  const std::string api = "https://drive.quark.localhost:8443/1/clouddrive/file/sort";
  const std::string download = "https://dl.quark.localhost/abc";
  struct Case {
    std::string_view name;
    net::Response response;
    std::string_view cookie;  // starting from kObserved
  };
  Case cases[] = {
      {"API host, host-only", answerFrom(api, {"s=2"}, "s=1"), "a=1; b=2; s=2"},
      {"API host in capitals", answerFrom("https://DRIVE.Quark.localhost/x", {"s=2"}),
       "a=1; b=2; s=2"},
      {"API host, its own domain", answerFrom(api, {"s=2; Domain=drive.quark.localhost"}),
       "a=1; b=2; s=2"},
      {"API host, cookie domain", answerFrom(api, {"s=2; Domain=.quark.localhost"}),
       "a=1; b=2; s=2"},
      {"API host, another host's domain", answerFrom(api, {"s=2; Domain=dl.quark.localhost"}),
       "a=1; s=1; b=2"},
      {"API host, a new name", answerFrom(api, {"z=0"}), "a=1; s=1; b=2; z=0"},
      {"API host, several in order", answerFrom(api, {"a=7", "z=0", "a=8"}), "s=1; b=2; z=0; a=8"},
      {"download host, host-only", answerFrom(download, {"s=2"}), "a=1; s=1; b=2"},
      {"download host, cookie domain", answerFrom(download, {"s=2; Domain=quark.localhost"}),
       "a=1; b=2; s=2"},
      {"download host, cookie domain in capitals",
       answerFrom(download, {"s=2; Domain=.QUARK.localhost"}), "a=1; b=2; s=2"},
      {"download host over http",
       answerFrom("http://dl.quark.localhost/abc", {"s=2; Domain=quark.localhost"}),
       "a=1; s=1; b=2"},
      {"the cookie domain itself",
       answerFrom("https://quark.localhost/", {"s=2; Domain=quark.localhost"}), "a=1; b=2; s=2"},
      {"another site", answerFrom("https://cdn.example.org/abc", {"s=2; Domain=quark.localhost"}),
       "a=1; s=1; b=2"},
      {"a look-alike site",
       answerFrom("https://evilquark.localhost/", {"s=2; Domain=quark.localhost"}),
       "a=1; s=1; b=2"},
      {"no request URL", answerFrom("", {"s=2"}), "a=1; s=1; b=2"},
      {"path /", answerFrom(api, {"s=2; Path=/"}), "a=1; b=2; s=2"},
      {"path /1", answerFrom(api, {"s=2; Path=/1"}), "a=1; b=2; s=2"},
      {"path /1/clouddrive", answerFrom(api, {"s=2; Path=/1/clouddrive"}), "a=1; b=2; s=2"},
      {"path /1/clouddrive/", answerFrom(api, {"s=2; Path=/1/clouddrive/"}), "a=1; b=2; s=2"},
      {"path not absolute", answerFrom(api, {"s=2; Path=docs"}), "a=1; b=2; s=2"},
      {"path /2", answerFrom(api, {"s=2; Path=/2"}), "a=1; s=1; b=2"},
      {"path /1/cloud", answerFrom(api, {"s=2; Path=/1/cloud"}), "a=1; s=1; b=2"},
      {"path below the API", answerFrom(api, {"s=2; Path=/1/clouddrive/file"}), "a=1; s=1; b=2"},
      {"empty value", answerFrom(api, {"s="}), "a=1; s=1; b=2"},
      {"Max-Age=0", answerFrom(api, {"s=2; Max-Age=0"}), "a=1; s=1; b=2"},
      {"Max-Age=-1", answerFrom(api, {"s=2; Max-Age=-1"}), "a=1; s=1; b=2"},
      {"Max-Age=60", answerFrom(api, {"s=2; Max-Age=60"}), "a=1; b=2; s=2"},
      {"expired", answerFrom(api, {"s=2; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}), "a=1; s=1; b=2"},
      {"expires later", answerFrom(api, {"s=2; Expires=Fri, 31 Dec 9999 23:59:59 GMT"}),
       "a=1; b=2; s=2"},
      {"unreadable", answerFrom(api, {"=2", "s", "s=2\x01"}), "a=1; s=1; b=2"},
      {"not UTF-8", answerFrom(api, {"s=2\xFF", "s\xC0\xAF=2", "s=\xED\xA0\x80"}), "a=1; s=1; b=2"},
      {"UTF-8", answerFrom(api, {"s=值"}), "a=1; b=2; s=值"},
      {"sent another value", answerFrom(api, {"s=2"}, "s=0"), "a=1; s=1; b=2"},
      {"sent another value, renews to the current one", answerFrom(api, {"s=1"}, "s=0"),
       "a=1; b=2; s=1"},
      {"sent twice, the later counts", answerFrom(api, {"s=2"}, "s=0; s=1"), "a=1; b=2; s=2"},
  };
  for (auto& [name, response, cookie] : cases) {
    SCOPED_TRACE(name);
    auto quark = client(std::string(kObserved));
    quark->ObserveResponse(response);
    EXPECT_EQ(quark->Credential(), cookie);
  }
}

TEST_F(QuarkTest, DownloadAnswersRenewTheCookieOnlyForTheWholeDomain) {
  auto quark = connect("a=1; s=1; d=1");
  drive.on("GET", "/media/host-only", Reply(206).header("Set-Cookie", "s=2; Path=/"));
  drive.on("GET", "/media/domain-wide",
           Reply(206).header("Set-Cookie", "d=2; Domain=.quark.localhost; Path=/; Secure"));
  for (std::string path : {"/media/host-only", "/media/domain-wide"}) {
    net::Request request;
    request.url = drive.url(path, kQuarkDownloadHost);
    request.headers.set("Cookie", quark->Credential());
    auto response = http.send(ctx, std::move(request));
    ASSERT_TRUE(response.has_value());
    quark->ObserveResponse(*response);
  }
  EXPECT_EQ(quark->Credential(), "a=1; s=1; d=2");
}

TEST_F(QuarkTest, AnAnswerToAnOlderRequestDoesNotUndoANewerRenewal) {
  auto quark = connect("a=1; s=1");
  drive.on("GET", "/media/first", Reply(200).header("Set-Cookie", "s=2"));
  drive.on("GET", "/media/second", Reply(200).header("Set-Cookie", "s=3"));
  std::vector<net::Response> answers;
  for (std::string path : {"/media/first", "/media/second"}) {
    net::Request request;
    request.url = drive.url(path, kQuarkAPIHost);
    request.headers.set("Cookie", quark->Credential());  // s=1 both times
    auto response = http.send(ctx, std::move(request));
    ASSERT_TRUE(response.has_value());
    answers.push_back(std::move(*response));
  }
  quark->ObserveResponse(answers[0]);
  EXPECT_EQ(quark->Credential(), "a=1; s=2");
  quark->ObserveResponse(answers[1]);
  EXPECT_EQ(quark->Credential(), "a=1; s=2");
}

TEST_F(QuarkTest, RefreshingALinkPutsTheCurrentCookieIntoACopy) {
  auto quark = client("a=1");
  quark->ObserveResponse(answerFrom(drive.url("/", kQuarkAPIHost), {"a=2"}, "a=1"));

  Link plain{.URL = "https://dl.quark.localhost/x", .Headers = {{"Referer", "r"}}};
  auto unchanged = quark->RefreshLinkCredentials(plain);
  EXPECT_EQ(unchanged.Headers, plain.Headers);

  auto expires = std::chrono::system_clock::now() + 20min;
  Link cookied{.URL = "https://dl.quark.localhost/x",
               .Headers = {{"Cookie", "a=1"}, {"Referer", "r"}},
               .ExpiresAt = expires};
  auto refreshed = quark->RefreshLinkCredentials(cookied);
  EXPECT_EQ(refreshed.URL, cookied.URL);
  EXPECT_EQ(refreshed.ExpiresAt, expires);
  EXPECT_EQ(refreshed.Headers,
            (std::map<std::string, std::string>{{"Cookie", "a=2"}, {"Referer", "r"}}));
  EXPECT_EQ(cookied.Headers.at("Cookie"), "a=1");
}

TEST_F(QuarkTest, ListingPagesUntilAShortPageOrTheTotal) {
  struct Case {
    std::string_view name;
    int items;
    std::int64_t total;
    std::vector<int> pages;
  };
  const Case cases[] = {
      {"250 items", 250, 250, {1, 2, 3}},
      {"100 items with their total", 100, 100, {1}},
      {"100 items without a total", 100, 0, {1, 2}},
      {"a total of 0 says nothing", 230, 0, {1, 2, 3}},
      {"empty", 0, 0, {1}},
      {"a total smaller than the folder", 500, 150, {1, 2}},
  };
  auto quark = client();
  for (const auto& [name, items, total, pages] : cases) {
    SCOPED_TRACE(name);
    drive.on("GET", std::string(kQuarkListPath), quarkFolder(items, total));
    auto before = drive.requestCount();
    auto listed = quark->List(ctx, "", "");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(pagesAsked(before), pages);
    auto expected = std::min<std::int64_t>(items, static_cast<std::int64_t>(pages.size()) * 100);
    ASSERT_EQ(static_cast<std::int64_t>(listed->size()), expected);
    if (!listed->empty()) {
      EXPECT_EQ(listed->back().ID, fakeFileID(static_cast<int>(expected) - 1));
    }
  }
  EXPECT_EQ(drive.requests().front().target,
            std::string(kQuarkListPath) +
                "?_fetch_total=1&_page=1&_size=100&fetch_all_file=1&fetch_risk_file_name=1&fr=pc&"
                "pdir_fid=0&pr=ucpro");
}

// Answers every request in memory with the same full page: ten thousand
// exchanges over sockets would measure the transport, not the paging.
class FullPages final : public net::Transport {
 public:
  explicit FullPages(std::int64_t total) {
    std::string items = "{}";  // no id: not listed, but it fills its page
    for (int i = 1; i < 100; ++i) items += ",{}";
    page_ = quarkOk(R"({"list":[)" + items + "]}", R"({"_total":)" + std::to_string(total) + "}");
  }

  net::Result<net::Response> roundTrip(const Context&, const net::Request& request) override {
    auto at = request.url.find("_page=");
    int page = at == std::string::npos ? 0 : std::stoi(request.url.substr(at + 6));
    {
      std::lock_guard lock(mu_);
      ++requests_;
      if (page > highestPage_) {
        highestPage_ = page;
        highestURL_ = request.url;
      }
    }
    net::Response response;
    response.status = 200;
    response.request = request;
    response.body = std::make_unique<Text>(page_);
    return response;
  }

  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The URL of the highest page asked.
  std::string highestURL() const {
    std::lock_guard lock(mu_);
    return highestURL_;
  }

 private:
  class Text final : public net::Body {
   public:
    explicit Text(std::string_view text) : rest_(text) {}
    net::Result<std::size_t> read(char* buffer, std::size_t size) override {
      auto taken = rest_.copy(buffer, size);
      rest_.remove_prefix(taken);
      return taken;
    }
    void close() override { rest_ = {}; }

   private:
    std::string_view rest_;
  };

  std::string page_;
  mutable std::mutex mu_;
  int requests_ = 0;
  int highestPage_ = 0;
  std::string highestURL_;
};

TEST_F(QuarkTest, TenThousandPagesAreTheMostAsked) {
  struct Case {
    std::string_view name;
    std::int64_t total;
    bool tooLarge;
  };
  const Case cases[] = {
      {"no total", 0, true},
      {"a total past a million", 2'000'000, true},
      {"a total of a million", 1'000'000, false},
  };
  for (const auto& [name, total, tooLarge] : cases) {
    SCOPED_TRACE(name);
    FullPages pages(total);
    net::Client inMemory(pages, {});
    Quark quark("a=1", settings, inMemory);
    auto listed = quark.List(ctx, "folder 7", "");
    EXPECT_EQ(pages.requests(), 10000);
    EXPECT_NE(pages.highestURL().find("_page=10000&"), std::string::npos);
    EXPECT_NE(pages.highestURL().find("&pdir_fid=folder+7&"), std::string::npos);
    if (!tooLarge) {
      EXPECT_TRUE(listed.has_value());
      continue;
    }
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(SafeError(listed.error())->Code, "folder_too_large");
    EXPECT_EQ(SafeError(listed.error())->Message, "此文件夹项目过多，请选择更具体的子文件夹。");
  }
}

TEST_F(QuarkTest, ListingItemsBecomeEntries) {
  drive.on("GET", std::string(kQuarkListPath),
           quarkJson(quarkOk(R"({"list":[
      {"fid":"f1","file_name":"Tom &amp; Jerry &#x1F600;.mkv","file":true,"size":1234,
       "created_at":86400999,"updated_at":86400999,"l_created_at":0,"l_updated_at":0,
       "width":1920,"height":1080,"duration":61.5,"thumbnail":"https://img.quark.localhost/f1"},
      {"fid":"d1","file_name":"Season 1","created_at":1000,"updated_at":172800000,
       "l_created_at":3000,"l_updated_at":259200500,"thumbnail":"not a url"},
      {"file_name":"no id","file":true},
      {"fid":"f2","file":true,"created_at":0,"updated_at":0}
    ]})",
                             R"({"_total":4})")));
  auto listed = client()->List(ctx, "", "");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> written;
  for (const auto& entry : *listed) written.push_back(net::toJson(entry));
  EXPECT_THAT(
      written,
      ElementsAre(
          R"({"id":"f1","name":"Tom \u0026 Jerry 😀.mkv","is_directory":false,"size":1234,)"
          R"("modified":"1970-01-02T00:00:00Z","created":"1970-01-02T00:00:00Z","width":1920,)"
          R"("height":1080,"duration":61.5,"thumbnail":"https://img.quark.localhost/f1"})",
          R"({"id":"d1","name":"Season 1","is_directory":true,"size":0,)"
          R"("modified":"1970-01-04T00:00:00Z","created":"1970-01-01T00:00:03Z",)"
          R"("thumbnail":"not a url"})",
          R"({"id":"f2","name":"","is_directory":false,"size":0,)"
          R"("modified":"1970-01-01T00:00:00Z","created":"1970-01-01T00:00:00Z"})"));
}

TEST_F(QuarkTest, AFailedPageFailsTheWholeListing) {
  drive.on("GET", std::string(kQuarkListPath), [](const RecordedRequest& request) {
    return requestedPage(request) == 1 ? quarkJson(quarkPage(0, 100, 0)) : quarkJson("{}", 500);
  });
  auto listed = client()->List(ctx, "", "");
  EXPECT_THAT(listed, ErrorIs(ErrProviderUnavailable));
}

TEST_F(QuarkTest, PagesInFlightAreAssembledInPageOrderUpToTheTotal) {
  // Pages 2 to 5 go out together; page 2 is answered only after 3 to 5.
  std::mutex mu;
  std::condition_variable answered;
  int laterPagesAnswered = 0;
  drive.on("GET", std::string(kQuarkListPath), [&](const RecordedRequest& request) {
    int page = requestedPage(request);
    if (page == 2) {
      std::unique_lock lock(mu);
      EXPECT_TRUE(answered.wait_for(lock, 10s, [&] { return laterPagesAnswered == 3; }));
    }
    auto reply = quarkFolder(950, 950)(request);
    if (page >= 3 && page <= 5) {
      std::lock_guard lock(mu);
      ++laterPagesAnswered;
      answered.notify_all();
    }
    return reply;
  });
  auto listed = client("a=1", 4)->List(ctx, "", "");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 950u);
  for (std::size_t i = 0; i < listed->size(); ++i) {
    ASSERT_EQ((*listed)[i].ID, fakeFileID(static_cast<int>(i)));
  }
  EXPECT_EQ(pagesAsked(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(QuarkTest, PagesInFlightEndTheListingWhereOneAtATimeWould) {
  struct Case {
    std::string_view name;
    std::map<int, Reply> pages;  // the others are pages of a folder of 2000
    const ErrorRef* error;       // null: listed
    std::size_t entries = 0;
  };
  const Case cases[] = {
      {"a failed page", {{4, quarkJson("{}", 500)}}, &ErrProviderUnavailable},
      {"the first failure in page order",
       {{4, quarkJson("{}", 500)}, {3, quarkJson("{}", 403)}},
       &ErrAccessDenied},
      {"a short page before the total, a failure after it",
       {{5, quarkJson(quarkPage(400, 50, 2000))}, {6, quarkJson("{}", 500)}},
       nullptr,
       450},
  };
  constexpr int kWidth = 4;
  for (const auto& [name, pages, error, entries] : cases) {
    SCOPED_TRACE(name);
    drive.on("GET", std::string(kQuarkListPath), [&pages](const RecordedRequest& request) {
      auto scripted = pages.find(requestedPage(request));
      return scripted != pages.end() ? scripted->second : quarkFolder(2000, 2000)(request);
    });
    auto before = drive.requestCount();
    auto listed = client("a=1", kWidth)->List(ctx, "", "");
    if (error) {
      EXPECT_THAT(listed, ErrorIs(*error));
    } else {
      ASSERT_TRUE(listed.has_value());
      EXPECT_EQ(listed->size(), entries);
    }
    // Each page once, and none past the page that ended the listing and
    // those in flight beside it.
    auto asked = pagesAsked(before);
    EXPECT_EQ(std::ranges::adjacent_find(asked), asked.end());
    EXPECT_LT(asked.back(), pages.begin()->first + kWidth);
  }
}

TEST_F(QuarkTest, PagesRefusedAsTooFrequentAreAskedAgainOneAtATime) {
  struct Case {
    std::string_view name;
    int refusals;  // of page 3
    bool listed;
  };
  const Case cases[] = {{"refused once", 1, true}, {"refused again alone", 2, false}};
  for (const auto& [name, refusals, listed] : cases) {
    SCOPED_TRACE(name);
    std::mutex mu;
    int refused = 0;
    bool askedAgain = false;
    int inFlight = 0;
    int mostInFlightSinceAskedAgain = 0;
    drive.on("GET", std::string(kQuarkListPath), [&](const RecordedRequest& request) {
      int page = requestedPage(request);
      {
        std::lock_guard lock(mu);
        ++inFlight;
        askedAgain |= page == 3 && refused > 0;
        if (askedAgain)
          mostInFlightSinceAskedAgain = std::max(mostInFlightSinceAskedAgain, inFlight);
      }
      // Long enough for requests sent together to meet here.
      std::this_thread::sleep_for(5ms);
      std::lock_guard lock(mu);
      --inFlight;
      if (page == 3 && refused < refusals) {
        ++refused;
        return quarkJson(R"({"status":429,"code":0})", 429);
      }
      return quarkFolder(1000, 1000)(request);
    });
    auto before = drive.requestCount();
    auto result = client("a=1", 4)->List(ctx, "", "");
    if (listed) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->size(), 1000u);
    } else {
      EXPECT_THAT(result, ErrorIs(ErrRateLimited));
    }
    auto asked = pagesAsked(before);
    EXPECT_EQ(std::ranges::count(asked, 3), 2);
    EXPECT_EQ(mostInFlightSinceAskedAgain, 1);
  }
}

TEST_F(QuarkTest, AFolderPastWhatTheDrivePagesThroughIsTooLarge) {
  const std::string wall = R"({"status":400,"code":15020,"message":"query fail [61004]"})";
  struct Case {
    std::string_view name;
    int refusedPage;
    std::string body;
    std::int64_t total;
    int pagesInFlight;
    std::string_view code;
  };
  const Case cases[] = {
      {"a later page, in flight", 3, wall, 500, 8, "folder_too_large"},
      {"a later page, one at a time", 2, wall, 500, 1, "folder_too_large"},
      {"a later page, no total", 2, wall, 0, 8, "folder_too_large"},
      {"the first page", 1, wall, 500, 8, "provider_error"},
      {"another query failure", 2, R"({"status":400,"code":15020,"message":"query fail [500]"})",
       500, 8, "provider_error"},
  };
  for (const auto& [name, refusedPage, body, total, pagesInFlight, code] : cases) {
    SCOPED_TRACE(name);
    drive.on("GET", std::string(kQuarkListPath), [&](const RecordedRequest& request) {
      if (requestedPage(request) == refusedPage) return quarkJson(body, 400);
      return quarkFolder(500, total)(request);
    });
    auto listed = client("a=1", pagesInFlight)->List(ctx, "", "");
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(SafeError(listed.error())->Code, code);
  }
}

TEST_F(QuarkTest, PagesInFlightShareTheCookieUpkeep) {
  // Pages 2 and 3 go out with the same cookie; page 2 is answered once both
  // are asked, page 3 once the client has taken up the renewal page 2 brought.
  struct Case {
    std::string_view name;
    Reply page3;
    std::vector<std::string> page3Cookies;
    std::string_view cookie;  // afterwards
  };
  const Case cases[] = {
      // The renewal came with another page: the refusal is still repeated once.
      {"a refusal", quarkJson("{}", 401), {"a=1; s=1", "a=1; s=2"}, "a=1; s=2"},
      // An answer to a request sent with s=1 must not undo the s=2 taken up.
      {"a second renewal",
       quarkJson(quarkPage(200, 100, 300)).header("Set-Cookie", "s=3; Path=/"),
       {"a=1; s=1"},
       "a=1; s=2"},
  };
  for (const auto& [name, page3, page3Cookies, cookie] : cases) {
    SCOPED_TRACE(name);
    auto quark = client("a=1; s=1");
    std::mutex mu;
    std::condition_variable asked;
    int page3Asked = 0;
    drive.on("GET", std::string(kQuarkListPath), [&](const RecordedRequest& request) {
      int page = requestedPage(request);
      std::unique_lock lock(mu);
      if (page == 2) {
        EXPECT_TRUE(asked.wait_for(lock, 10s, [&] { return page3Asked > 0; }));
        return quarkJson(quarkPage(100, 100, 300)).header("Set-Cookie", "s=2; Path=/");
      }
      if (page == 3 && page3Asked++ == 0) {
        asked.notify_all();
        lock.unlock();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (quark->Credential() == "a=1; s=1" && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        EXPECT_EQ(quark->Credential(), "a=1; s=2");
        return page3;
      }
      return quarkFolder(300, 300)(request);
    });
    auto before = drive.requestCount();
    auto listed = quark->List(ctx, "", "");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 300u);
    std::vector<std::string> sent;
    auto requests = drive.requests();
    for (auto i = before; i < requests.size(); ++i) {
      if (requestedPage(requests[i]) == 3) sent.push_back(*requests[i].header("Cookie"));
    }
    EXPECT_EQ(sent, page3Cookies);
    EXPECT_EQ(quark->Credential(), cookie);
  }
}

TEST_F(QuarkTest, ResolvePostsTheFileIdAndLinksWithTheCookie) {
  auto quark = client("a=1");
  drive.on(
      "POST", std::string(kQuarkDownloadPath),
      quarkJson(quarkOk(R"([{"download_url":"https://dl.quark.localhost/f1?sign=x","thumbnail":""},
                       {"download_url":"https://dl.quark.localhost/other"}])"))
          .header("Set-Cookie", "a=2"));
  auto before = std::chrono::system_clock::now();
  auto link = quark->Resolve(ctx, "f\"1", "");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->URL, "https://dl.quark.localhost/f1?sign=x");
  EXPECT_EQ(link->Headers,
            (std::map<std::string, std::string>{{"Cookie", "a=2"},
                                                {"Referer", std::string(kQuarkWebOrigin)},
                                                {"User-Agent", std::string(kQuarkUserAgent)}}));
  ASSERT_TRUE(link->ExpiresAt.has_value());
  EXPECT_GE(*link->ExpiresAt, before + 20min);
  EXPECT_LE(*link->ExpiresAt, std::chrono::system_clock::now() + 20min);

  auto sent = drive.requests().at(0);
  EXPECT_EQ(sent.target, std::string(kQuarkDownloadPath) + "?fr=pc&pr=ucpro");
  EXPECT_EQ(sent.body, R"({"fids":["f\"1"]})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Cookie"), "a=1");
  EXPECT_EQ(sent.header("User-Agent"), kQuarkUserAgent);
}

TEST_F(QuarkTest, ResolveFailsWithoutAUsableDownloadURL) {
  const std::pair<std::string, const ErrorRef*> cases[] = {
      {quarkOk("[]"), &ErrNotFound},
      {quarkOk("null"), &ErrNotFound},
      {quarkOk(R"([{"download_url":"ftp://dl.quark.localhost/f1"}])"), &ErrNotFound},
      {quarkOk(R"([{"download_url":"https://dl.quark.localhost/f1\r\nX-Injected: 1"}])"),
       &ErrNotFound},
      {quarkOk(R"([{"thumbnail":"https://img.quark.localhost/f1"}])"), &ErrNotFound},
      {quarkOk(R"({"download_url":"https://dl.quark.localhost/f1"})"), &ErrProviderUnavailable},
  };
  auto quark = client();
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    drive.on("POST", std::string(kQuarkDownloadPath), quarkJson(body));
    auto link = quark->Resolve(ctx, "f1", "");
    EXPECT_THAT(link, ErrorIs(*error));
  }
  auto nothing = quark->Resolve(ctx, "", "");
  EXPECT_THAT(nothing, ErrorIs(ErrInvalidRequest));
  EXPECT_EQ(drive.requestCount(), std::size(cases));
}

TEST_F(QuarkTest, LinksOverPlainHttpCarryNoLoginCookie) {
  struct Case {
    std::string_view download, preview;
    bool downloadCookie, previewCookie;
  };
  const Case cases[] = {
      {"http://dl.quark.localhost/f", "http://img.quark.localhost/f", false, false},
      {"https://dl.quark.localhost/f", "http://img.quark.localhost/f", true, false},
      {"http://dl.quark.localhost/f", "HTTPS://img.quark.localhost/f", false, true},
  };
  for (const auto& [download, preview, downloadCookie, previewCookie] : cases) {
    SCOPED_TRACE(std::string(download) + " " + std::string(preview));
    drive.on("POST", std::string(kQuarkDownloadPath),
             quarkJson(quarkOk(R"([{"download_url":")" + std::string(download) +
                               R"(","thumbnail":")" + std::string(preview) + R"("}])")));
    auto quark = client("a=1");
    auto resolved = quark->Resolve(ctx, "f", "");  // caches the preview
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->Headers.contains("Cookie"), downloadCookie);
    EXPECT_EQ(resolved->Headers.at("Referer"), kQuarkWebOrigin);
    EXPECT_EQ(quark->RefreshLinkCredentials(*resolved).Headers.contains("Cookie"), downloadCookie);
    auto cached = quark->Thumbnail(ctx, "f", "");
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->Headers.contains("Cookie"), previewCookie);
    quark->Invalidate("f", "thumbnail");
    auto fetched = quark->Thumbnail(ctx, "f", "");  // through a download answer
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(fetched->URL, preview);
    EXPECT_EQ(fetched->Headers.contains("Cookie"), previewCookie);
  }
}

TEST_F(QuarkTest, PreviewsComeFromTheCacheElseFromADownloadAnswer) {
  auto quark = client();
  drive.on("GET", std::string(kQuarkListPath), quarkJson(quarkOk(R"({"list":[
      {"fid":"listed","file":true,"thumbnail":"https://img.quark.localhost/listed"},
      {"fid":"bad","file":true,"thumbnail":"data:image/png;base64,AAAA"}]})")));
  ASSERT_TRUE(quark->List(ctx, "", "").has_value());
  drive.on("POST", std::string(kQuarkDownloadPath), [](const RecordedRequest& request) {
    bool withPreview = request.body.find("bare") == std::string::npos;
    return quarkJson(
        quarkOk(std::string(R"([{"download_url":"https://dl.quark.localhost/x","thumbnail":")") +
                (withPreview ? "https://img.quark.localhost/downloaded" : "") + "\"}]"));
  });
  auto downloads = [&] {
    std::size_t count = 0;
    for (const auto& request : drive.requests()) count += request.path() == kQuarkDownloadPath;
    return count;
  };

  auto before = std::chrono::system_clock::now();
  auto cached = quark->Thumbnail(ctx, "listed", "");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->URL, "https://img.quark.localhost/listed");
  EXPECT_EQ(cached->Headers.at("Cookie"), "a=1; b=2");
  EXPECT_GE(*cached->ExpiresAt, before + 10min);
  EXPECT_LT(*cached->ExpiresAt, before + 11min);
  EXPECT_EQ(downloads(), 0u);

  auto resolved = quark->Thumbnail(ctx, "bad", "");  // an invalid preview is never cached
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->URL, "https://img.quark.localhost/downloaded");
  EXPECT_GE(*resolved->ExpiresAt, before + 20min);
  EXPECT_EQ(downloads(), 1u);

  auto none = quark->Thumbnail(ctx, "bare", "");
  EXPECT_THAT(none, ErrorIs(ErrThumbnailUnavailable));
  EXPECT_EQ(downloads(), 2u);

  quark->Invalidate("listed", "file");
  ASSERT_TRUE(quark->Thumbnail(ctx, "listed", "").has_value());
  EXPECT_EQ(downloads(), 2u);
  quark->Invalidate("listed", "thumbnail");
  auto again = quark->Thumbnail(ctx, "listed", "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->URL, "https://img.quark.localhost/downloaded");
  EXPECT_EQ(downloads(), 3u);

  drive.on("POST", std::string(kQuarkDownloadPath), quarkJson("{}", 401));
  auto refused = quark->Thumbnail(ctx, "never listed", "");
  EXPECT_THAT(refused, ErrorIs(ErrAuthenticationExpired));
}

}  // namespace
}  // namespace nimbrel::providers

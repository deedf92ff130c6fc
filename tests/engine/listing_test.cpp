/*
 * Exercises folder listing against a scripted drive: defaults, the exact JSON, and what happens
 * while other work holds the account. Tests start with account "a" connected; the drive records
 * its calls, and onList or onResolve replaces what it answers. The tests about overlapping work
 * park a drive call on a gate, act while it is held, then open the gate before collecting results.
 * Awaiting a parked call first would leave the test hanging.
 */
#include "nimbrel/listing.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/engine/drive_fixture.h"
#include "tests/support/release_on_exit.h"

namespace nimbrel::test_support {
namespace {

using namespace std::chrono_literals;

class Listing : public DriveEngineTest {
 protected:
  // Takes options so that a derived fixture can change the engine before SetUp connects.
  explicit Listing(EngineOptions options = {}) : DriveEngineTest(std::move(options)) {}
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
  // account.
  void SetUp() override { ASSERT_EQ(connect("a").status, 200); }
};

TEST_F(Listing, EmptyMembersFallBackToTheRootAndSlash) {
  // The expected string serves twice: as the call the drive recorded and, put together again from
  // the answer, as the echo. Folder "f 1" with path "/a & b" gives "list f 1 /a & b" both times.
  const std::pair<boost::json::object, std::string> cases[] = {
      {{{"account_id", "a"}}, "list root /"},
      {{{"account_id", "a"}, {"folder_id", ""}, {"path", ""}}, "list root /"},
      {{{"account_id", "a"}, {"folder_id", "f 1"}, {"path", "/a & b"}}, "list f 1 /a & b"},
  };
  for (const auto& [body, call] : cases) {
    SCOPED_TRACE(call);
    auto answer = post("/v1/files/list", body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(drive_.calls().back(), call);
    auto echoed = answer.json().as_object();
    EXPECT_EQ("list " + std::string(echoed.at("folder_id").as_string()) + " " +
                  std::string(echoed.at("path").as_string()),
              call);
  }
}

TEST_F(Listing, EntriesKeepTheProviderOrderAndTheirFieldOrder) {
  auto answer = onAccount("/v1/files/list", "a");
  EXPECT_EQ(
      answer.body,
      R"({"credential":"c1","credential_revision":1,"entries":[],"folder_id":"root","path":"/"})"
      "\n");

  drive_.onList([](const net::Context&, const std::string&, const std::string&) {
    // "/z" comes before "/a" so that any sorting would show. The first entry leaves out the
    // optional members, which must then be absent from the JSON, whereas the directory's size is
    // written even though it is 0.
    return std::vector<providers::Entry>{
        {.ID = "/z", .Name = "z <b>", .Size = 3, .Modified = "2024-01-02T03:04:05Z"},
        {.ID = "/a",
         .Name = "a",
         .IsDirectory = true,
         .Modified = "1970-01-01T00:00:00Z",
         .Created = "1970-01-01T00:00:01Z",
         .Width = 1920,
         .Height = 1080,
         .Duration = 1.5,
         .Thumbnail = "https://thumbs.example/a"},
    };
  });
  EXPECT_EQ(onAccount("/v1/files/list", "a").body,
            R"({"credential":"c1","credential_revision":1,"entries":[)"
            R"({"id":"/z","name":"z \u003cb\u003e","is_directory":false,"size":3,)"
            R"("modified":"2024-01-02T03:04:05Z"},)"
            R"({"id":"/a","name":"a","is_directory":true,"size":0,)"
            R"("modified":"1970-01-01T00:00:00Z","created":"1970-01-01T00:00:01Z",)"
            R"("width":1920,"height":1080,"duration":1.5,"thumbnail":"https://thumbs.example/a"}],)"
            R"("folder_id":"root","path":"/"})"
            "\n");
}

// A folder whose answer spans many pieces arrives whole, with its length.
TEST_F(Listing, ALargeFolderArrivesWholeInPieces) {
  drive_.onList([](const net::Context&, const std::string&, const std::string&) {
    std::vector<providers::Entry> entries(5000);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Sized to pass the 256 KiB checked below. Each of &, < and > is escaped to six bytes, so a
      // name takes 40 + 18 = 58 bytes, and 5000 names alone make 290,000 against 262,144.
      entries[i] = {.ID = "/" + std::to_string(i), .Name = std::string(40, 'n') + "&<>"};
    }
    return entries;
  });
  auto answer = onAccount("/v1/files/list", "a");
  EXPECT_EQ(answer.status, 200);
  // A length equal to the body received shows that it was counted over the escaped text, not over
  // the entries as the drive gave them.
  EXPECT_EQ(answer.headers.get("Content-Length"), std::to_string(answer.body.size()));
  EXPECT_GT(answer.body.size(), 256u * 1024);
  auto entries = answer.json().at("entries").as_array();
  ASSERT_EQ(entries.size(), 5000u);
  EXPECT_EQ(entries.back().at("id"), "/4999");
  EXPECT_EQ(answer.json().at("credential_revision"), 1);
  // The members after the entries must survive too, so the very end of the body is checked.
  EXPECT_TRUE(answer.body.ends_with("\"path\":\"/\"}\n"));
}

TEST_F(Listing, AFailureCarriesTheCredentialTheProviderRenewedMeanwhile) {
  // The return type is spelled out because std::unexpected alone would be deduced as the lambda's
  // type, not as a Result.
  drive_.onList([&](const net::Context&, const std::string&,
                    const std::string&) -> providers::Result<std::vector<providers::Entry>> {
    // Renewed in the middle of the call, so the answer has to take the credential after the drive
    // returns. Taken beforehand, it would say c1 and revision 1.
    drive_.renewCredential("c2");
    return std::unexpected(providers::ErrAuthenticationExpired);
  });
  auto answer = onAccount("/v1/files/list", "a");
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.headers.get("X-Tessary-Error"), "authentication_expired");
  EXPECT_EQ(answer.body,
            R"({"code":"authentication_expired","credential":"c2","credential_revision":2,)"
            R"("error":"登录已过期，请重新连接网盘。"})"
            "\n");
}

TEST_F(Listing, AListOvertakenByAReconnectStillAsksTheProviderAndAnswers409) {
  Gate gate;
  drive_.onList([&](const net::Context& ctx, const std::string&, const std::string&) {
    (void)gate.pass(ctx);
    return std::vector<providers::Entry>{};
  });
  auto listing = std::async(std::launch::async, [&] { return onAccount("/v1/files/list", "a"); });
  // Declared after the future and so destroyed before it. If an assertion ends the test early, the
  // gate opens first; otherwise the destructor of the std::async future would wait for a listing
  // that is still parked.
  ReleaseOnExit release(gate);
  // Makes sure the listing has reached the drive. Without this the reconnect could come first and
  // there would be nothing to overtake.
  ASSERT_TRUE(gate.waitForArrivals(1));
  // Succeeds while the listing is still parked, so connecting does not wait for drive work on the
  // same account.
  EXPECT_EQ(connect("a", "c2").status, 200);
  gate.open();
  EXPECT_EQ(listing.get().code(), "connection_superseded");
  // The overtaken listing is not tried again with the new credential.
  EXPECT_EQ(drive_.count("list"), 1u);
}

TEST_F(Listing, WaitsForWorkOnItsAccountButNotForOtherAccounts) {
  ASSERT_EQ(connect("b").status, 200);
  Gate gate;
  drive_.onResolve([&](const net::Context& ctx, const std::string& fileID, const std::string&) {
    (void)gate.pass(ctx);
    return providers::Link{"https://drive.example/" + fileID, {}, std::nullopt};
  });
  // Both wait on the gate, the listing behind the resolve: the gate opens
  // before either is awaited, however the test ends.
  std::future<Answer> resolving, waiting;
  ReleaseOnExit release(gate);
  resolving = std::async(std::launch::async, [&] {
    return post("/v1/files/resolve", {{"account_id", "a"}, {"file_id", "f"}});
  });
  // The resolve must hold the account before the listing is sent, or the listing might get there
  // first and not wait at all.
  ASSERT_TRUE(gate.waitForArrivals(1));
  waiting = std::async(std::launch::async, [&] {
    return post("/v1/files/list", {{"account_id", "a"}, {"folder_id", "of a"}});
  });
  // The listing of "a" waits behind the resolve.
  ASSERT_TRUE(waitUntilQueued(*engine_.state().registry.find("a"), 1));
  EXPECT_EQ(post("/v1/files/list", {{"account_id", "b"}, {"folder_id", "of b"}}).status, 200);
  // This one call is the listing of "b"; that of "a" has not reached the drive yet.
  EXPECT_EQ(drive_.count("list"), 1u);

  gate.open();
  EXPECT_EQ(resolving.get().status, 200);
  EXPECT_EQ(waiting.get().status, 200);
  auto calls = drive_.calls();
  // Compares the last three calls, so whatever was recorded earlier does not matter. "b" was asked
  // for after "a" and still comes before it.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"resolve f ", "list of b /", "list of a /"}));
}

class ListingWithAShortDeadline : public Listing {
 protected:
  // Shortens the list deadline alone, so the wait in the test below runs out after 200 ms.
  ListingWithAShortDeadline() : Listing({.deadlines = {.list = std::chrono::milliseconds(200)}}) {}
};

// A listing that gives up waiting for its account still answers as every
// account answer does, with the credential and its revision.
TEST_F(ListingWithAShortDeadline, AWaitForTheAccountThatRunsOutAnswersWithTheCredential) {
  auto& account = *engine_.state().registry.find("a");
  {
    // Held by the test's thread while the server's thread tries to get the account, so the listing
    // can end only by its deadline.
    std::lock_guard<ContextMutex> held(account.mu);  // drive work on the account, as it were
    auto answer = onAccount("/v1/files/list", "a");
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, R"({"code":"network_timeout","credential":"c1","credential_revision":1,)"
                           R"("error":"连接超时，请检查网络或稍后再试。"})"
                           "\n");
  }
  // The lock went with the block above. A 200 here shows that the wait that ran out did not leave
  // the account blocked.
  EXPECT_EQ(onAccount("/v1/files/list", "a").status, 200);
}

}  // namespace
}  // namespace nimbrel::test_support

// Accounts under load from many threads at once, with a drive that takes its
// time: no race, no deadlock, and every answer one the endpoints may give.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "tests/engine/drive_fixture.h"

namespace nimbrel::test_support {
namespace {

using namespace std::chrono_literals;

// Takes a moment, as a drive does, unless the request is gone.
void slowDown(const net::Context& ctx) {
  // Nothing opens this gate, so pass() can return only when its context ends: after 2 ms, or
  // sooner if the request is cancelled.
  Gate never;
  (void)never.pass(ctx.withTimeout(2ms));
}

class EngineUnderLoad : public DriveEngineTest {
 protected:
  // The handlers are installed after the base class has built the engine but before a test sends
  // its first request.
  void SetUp() override {
    drive_.onConnect([this](const net::Context& ctx, const connectionRequest& request) {
      slowDown(ctx);
      return Connected{drive_.client(request.credential), std::nullopt};
    });
    drive_.onList([](const net::Context& ctx, const std::string&, const std::string&) {
      slowDown(ctx);
      return std::vector<providers::Entry>{{.ID = "/x", .Name = "x"}};
    });
    drive_.onResolve([](const net::Context& ctx, const std::string& fileID, const std::string&) {
      slowDown(ctx);
      return providers::Link{"https://drive.example/" + fileID, {}, std::nullopt};
    });
  }
};

// Eight threads send 40 requests each, 320 in all, over three accounts. With more threads than
// accounts, requests for the same account are bound to overlap when all threads are busy.
TEST_F(EngineUnderLoad, EveryAnswerIsOneTheEndpointMayGive) {
  constexpr int kThreads = 8;
  constexpr int kRequestsEach = 40;
  const std::vector<std::string> ids = {"a", "b", "c"};
  struct Operation {
    std::string path;
    std::set<int> allowed;
  };
  // Connect may not answer 404, since it needs no earlier account, and disconnect must answer 200
  // even for an account that is not connected. The others can lose their account to a disconnect
  // (404) or to a newer connect (409).
  const std::vector<Operation> operations = {
      {"/v1/accounts/connect", {200, 409}},         {"/v1/accounts/disconnect", {200}},
      {"/v1/accounts/credential", {200, 404, 409}}, {"/v1/files/list", {200, 404, 409}},
      {"/v1/files/resolve", {200, 404, 409}},
  };

  std::vector<std::thread> threads;
  std::mutex mu;  // guards failures
  std::vector<std::string> failures;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's index makes each thread repeat the same requests on every run;
      // only their interleaving varies.
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kRequestsEach; ++i) {
        const auto& id = ids[random() % ids.size()];
        const auto& operation = operations[random() % operations.size()];
        // Connect picks credential "c0" or "c1", so a reconnect sometimes repeats the account's
        // credential and sometimes replaces it.
        auto answer = operation.path == "/v1/accounts/connect"
                          ? connect(id, "c" + std::to_string(random() % 2))
                          : post(operation.path, {{"account_id", id}, {"file_id", "f"}});
        bool allowed = operation.allowed.contains(answer.status);
        // Status alone is not enough: a 200 must carry a revision, except from disconnect, and the
        // 404 and 409 checks below each demand their one error code.
        if (answer.status == 200 && operation.path != "/v1/accounts/disconnect") {
          allowed = allowed && answer.json().as_object().contains("credential_revision");
        }
        if (answer.status == 409) allowed = allowed && answer.code() == "connection_superseded";
        if (answer.status == 404) allowed = allowed && answer.code() == "account_not_connected";
        if (!allowed) {
          std::lock_guard<std::mutex> guard(mu);
          failures.push_back(operation.path + " " + id + ": " + std::to_string(answer.status) +
                             " " + answer.body);
        }
      }
    });
  }
  // Joining comes first because the check below reads failures without taking the mutex.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>{});

  // The registry still works once the storm is over.
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    // The last random operation on this account may have been a disconnect, so it is connected
    // again before the listing, which would otherwise answer 404.
    EXPECT_EQ(connect(id).status, 200);
    EXPECT_EQ(onAccount("/v1/files/list", id).status, 200);
  }
}

}  // namespace
}  // namespace nimbrel::test_support

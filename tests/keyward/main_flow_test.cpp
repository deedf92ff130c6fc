/*
 * Runs the whole request flow in a child process and compares the raw output line and the exit
 * status. A case arranges its platform before runHelper forks; the child then works on its own
 * copy, so what it did there cannot be checked in the parent. The input pipe may be left open,
 * which lets tests cover input that never ends. The last test starts the built helper itself, with
 * no fake platform in between.
 */
#include <gtest/gtest.h>

#include <functional>

#include "keyward/base64.h"
#include "keyward/keyward.h"
#include "tests/keyward/fake_platform.h"
#include "tests/keyward/helper_process.h"

namespace keyward::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAccount = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr std::string_view kService = "com.tessary.app.cloud.credentials.v1";
constexpr std::string_view kInvalid =
    "{\"version\":1,\"status\":\"error\",\"error_code\":\"invalid_request\"}\n";
constexpr std::string_view kOK = "{\"version\":1,\"status\":\"ok\"}\n";

// Joins the text without escaping, so arguments must hold no quotes or backslashes. `record` is
// already Base64 text; nullopt leaves the member out.
std::string request(std::string_view operation, std::string_view account = kAccount,
                    std::optional<std::string> record = std::nullopt) {
  std::string text = R"({"version":1,"operation":")" + std::string(operation) +
                     R"(","account_id":")" + std::string(account) + "\"";
  if (record) {
    text += R"(,"record":")" + *record + "\"";
  }
  return text + "}";
}

// `size` counts bytes before encoding: 65536 bytes become 21846 groups of four, or 87384
// characters.
std::string recordOf(std::size_t size) {
  return encodeBase64(Bytes(size, 0x5A));
}

// A save request of exactly `size` bytes, padded with white space.
std::string saveRequestOfSize(std::size_t size) {
  // The spaces go in just before the closing brace, so the text stays valid JSON and a refusal can
  // only come from its length. `size` must be at least the length of the unpadded request, because
  // the unsigned subtraction would wrap below it.
  std::string text = request("save", kAccount, recordOf(kMaxRecordBytes));
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

// An answered request exits with 0, even when the answer is not_found or a keychain error; a
// refused one exits with 64 and the same invalid_request line whatever was wrong with it.
TEST(MainFlow, AnswersEachRequestWithOneLineAndItsStatus) {
  struct Case {
    std::string name;
    std::string input;
    std::function<void(FakePlatform&)> arrange;
    std::string output;
    int exitStatus;
  };
  auto nothing = [](FakePlatform&) {};
  auto stored = [](FakePlatform& p) {
    p.items[{std::string(kService), std::string(kAccount)}] = {bytesOf("secret"), true};
  };
  const std::string lower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const std::string bare = "6F9619FF8B86D011B42D00C04FC964FF";
  const std::string braced = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  const std::string id = R"("account_id":")" + std::string(kAccount) + "\"";
  // In the refusal case the platform keeps its default state word of 1, an unlocked keychain, so
  // the expected code is keychain_denied; -34018 is no refusal and gives keychain_unavailable. The
  // two cases around kMaxRequestBytes differ by a single space.
  const std::vector<Case> cases = {
      {"empty input", "", nothing, std::string(kInvalid), 64},
      {"account in lower case", request("load", lower), nothing, std::string(kInvalid), 64},
      {"account without hyphens", request("load", bare), nothing, std::string(kInvalid), 64},
      {"account in braces", request("load", braced), nothing, std::string(kInvalid), 64},
      {"version 2", R"({"version":2,"operation":"load",)" + id + "}", nothing,
       std::string(kInvalid), 64},
      {"version as a string", R"({"version":"1","operation":"load",)" + id + "}", nothing,
       std::string(kInvalid), 64},
      {"operation in another case", request("Load"), nothing, std::string(kInvalid), 64},
      {"save of 65536 bytes", request("save", kAccount, recordOf(65536)), nothing, std::string(kOK),
       0},
      {"save of 65537 bytes", request("save", kAccount, recordOf(65537)), nothing,
       std::string(kInvalid), 64},
      {"save of an empty record", request("save", kAccount, ""), nothing, std::string(kInvalid),
       64},
      {"save without a record", request("save"), nothing, std::string(kInvalid), 64},
      {"load with a record", request("load", kAccount, "c2VjcmV0"), nothing, std::string(kInvalid),
       64},
      {"remove with a record", request("remove", kAccount, "c2VjcmV0"), nothing,
       std::string(kInvalid), 64},
      {"load of a stored item", request("load"), stored,
       "{\"version\":1,\"status\":\"ok\",\"record\":\"c2VjcmV0\"}\n", 0},
      {"load without an item", request("load"), nothing,
       "{\"version\":1,\"status\":\"not_found\"}\n", 0},
      {"remove without an item", request("remove"), nothing, std::string(kOK), 0},
      {"remove of a stored item", request("remove"), stored, std::string(kOK), 0},
      {"keychain refusal while unlocked", request("load"),
       [](FakePlatform& p) { p.next[Call::copyMatchingData] = {-25308}; },
       "{\"version\":1,\"status\":\"error\",\"error_code\":\"keychain_denied\","
       "\"os_status\":-25308}\n",
       0},
      {"keychain failure", request("save", kAccount, "c2VjcmV0"),
       [](FakePlatform& p) { p.next[Call::updateData] = {-34018}; },
       "{\"version\":1,\"status\":\"error\",\"error_code\":\"keychain_unavailable\","
       "\"os_status\":-34018}\n",
       0},
      {"stored value unusable", request("load"),
       [](FakePlatform& p) { p.matchResult = p.string("secret"); }, std::string(kInvalid), 64},
      {"exactly the longest request", saveRequestOfSize(kMaxRequestBytes), nothing,
       std::string(kOK), 0},
      {"one byte over the longest request", saveRequestOfSize(kMaxRequestBytes + 1), nothing,
       std::string(kInvalid), 64},
      {"far over the longest request", saveRequestOfSize(1 << 20), nothing, std::string(kInvalid),
       64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    // Has to come before runHelper: changes made after the fork would not reach the child.
    c.arrange(platform);
    HelperRun run = runHelper(platform, c.input);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
  }
}

// With the pipe left open no end of file comes, so a helper that waited for one would be ended by
// the watchdog with 75. Exit 64 shows that reading stopped by itself once the limit was passed.
TEST(MainFlow, StopsReadingAtTheCutEvenIfInputNeverEnds) {
  FakePlatform platform;
  HelperRun run =
      runHelper(platform, std::string(kMaxRequestBytes + 1, ' '), {.closeInput = false});
  EXPECT_EQ(run.output, kInvalid);
  EXPECT_EQ(run.exitStatus, 64);
}

// Covers a hang before the keychain is used, one inside it, and a blocked read. In the last case
// the request is complete but too short to reach the size cut, so the helper goes on waiting for
// the end of input.
TEST(MainFlow, WatchdogEndsAStuckRunWith75AndNoOutput) {
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> arrange;
    bool closeInput;
  };
  const Case cases[] = {
      {"platform hangs in authorization", [](FakePlatform& p) { p.hangAt = Call::copyGuest; },
       true},
      {"platform hangs in the keychain", [](FakePlatform& p) { p.hangAt = Call::copyMatchingData; },
       true},
      {"host never closes standard input", [](FakePlatform&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    c.arrange(platform);
    HelperRun run =
        runHelper(platform, request("load"), {.closeInput = c.closeInput, .watchdog = 200ms});
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.exitStatus, 75);
  }
}

TEST(KeywardBinary, RefusesItsParentAtOnceWithoutReadingInput) {
  // Started by a test process, the helper has no genuine host as its parent.
  // Its input stays open: a helper that read it would hang into the watchdog.
  ProcessRun run = runProcess(KEYWARD_BINARY, request("load"));
  // Status 77 rather than 75 shows that the helper answered by itself and did not wait for the
  // watchdog.
  EXPECT_EQ(run.output,
            "{\"version\":1,\"status\":\"error\",\"error_code\":\"unauthorized_parent\"}\n");
  EXPECT_EQ(run.exitStatus, 77);
  EXPECT_EQ(run.errors, "");
}

}  // namespace
}  // namespace keyward::testing

/*
 * Tests how the helper decides whether its parent process is the genuine host. Each test builds
 * its own FakePlatform, which supplies signing data and call outcomes and tracks the references
 * handed out, so leaks and wrong releases show up beside wrong decisions. One table of refusals is
 * run twice: against authorizeParent alone, then through a whole helper run to see what the host
 * would receive. The remaining tests cover the pieces that decision rests on: the requirement
 * text, the hardening check and the choice of leaf certificate.
 */
#include "keyward/authorization.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/keyward/fake_platform.h"
#include "tests/keyward/helper_process.h"

namespace keyward::testing {
namespace {

using ::testing::ElementsAre;

// Compared byte for byte, newline included. The same line is expected for every refusal, so the
// answer does not tell which check failed.
constexpr std::string_view kUnauthorizedLine =
    "{\"version\":1,\"status\":\"error\",\"error_code\":\"unauthorized_parent\"}\n";

TEST(AuthorizeParent, AcceptsTheGenuineHostSignedWithTheHelpersCertificate) {
  FakePlatform platform;
  platform.parentPIDs = {4242};

  EXPECT_TRUE(authorizeParent(platform).has_value());
  // The requirement names the host and the digest of the helper's own leaf.
  EXPECT_THAT(platform.requirements,
              ElementsAre("identifier \"com.tessary.app\" and certificate leaf = "
                          "H\"2e6836c381a825befad3d9f025599021b7745be5\""));
  // ElementsAre also fixes the number: one requirement is compiled and one process looked up, the
  // one whose PID was reported as the parent.
  EXPECT_THAT(platform.guestPIDs, ElementsAre(4242));
  EXPECT_EQ(platform.outstanding(), 0);
  EXPECT_EQ(platform.badReleases(), 0);
  // Without this bound, the two checks above would also pass if nothing had ever been obtained. It
  // is a minimum, so obtaining more objects does not break the test.
  EXPECT_GE(platform.obtained(), 9);
}

TEST(AuthorizeParent, RequirementDigestIsLowerCaseHexInDigestOrder) {
  std::array<std::uint8_t, 20> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Gives twenty distinct bytes, so a swapped pair would show. The first, 0x0a, needs its
    // leading zero and a lower-case letter; the last is 19 * 13 + 10 = 257, which the cast wraps
    // to 0x01.
    digest[i] = static_cast<std::uint8_t>(i * 13 + 0x0A);
  }
  EXPECT_EQ(parentRequirement(digest),
            "identifier \"com.tessary.app\" and certificate leaf = "
            "H\"0a1724313e4b5865727f8c99a6b3c0cddae7f401\"");
}

// The name goes into the failure trace. arrange changes a fresh FakePlatform before the run, so
// the cases cannot affect each other.
struct RefusalCase {
  std::string name;
  std::function<void(FakePlatform&)> arrange;
};

// Each case breaks one check of an otherwise genuine helper and parent.
std::vector<RefusalCase> refusalCases() {
  // Scripts the outcome of one platform call: its status, and whether it still hands back an
  // object. The two vary separately: a failing status with an object must refuse and still release
  // that object, and status 0 without an object must refuse too.
  auto fail = [](Call call, Status status = -67061, bool object = false) {
    // Captures by value because the returned cases outlive this function's locals.
    return [=](FakePlatform& p) { p.next[call] = {status, object}; };
  };
  // build runs only when the case is arranged, since the objects it makes must come from the
  // platform of that run.
  auto selfInfo = [](auto build) { return [=](FakePlatform& p) { p.selfInformation = build(p); }; };
  auto parentInfo = [](auto build) {
    return [=](FakePlatform& p) { p.parentInformation = build(p); };
  };
  // The leaf comes first and is the platform's own, so cases that use this array fail for the one
  // thing they change and not for their certificates.
  auto certificates = [](FakePlatform& p) {
    return p.array({p.certificate(p.leaf), p.certificate(bytesOf("intermediate"))});
  };
  // The last case lists two parent PIDs, 4242 and then 1, so it is refused only if the parent is
  // looked up again after the checks. A process whose parent exits is handed to another one, and
  // the verdict on the old parent says nothing about the new.
  return {
      {"own code not obtained", fail(Call::copySelf)},
      {"own code with a failing status", fail(Call::copySelf, -67061, true)},
      {"own code missing", fail(Call::copySelf, 0)},
      {"own signature invalid", fail(Call::checkSelf)},
      {"own static code not obtained", fail(Call::copySelfStaticCode)},
      {"own signing information not obtained", fail(Call::copySelfInformation)},
      {"own signing information not a dictionary",
       selfInfo([](FakePlatform& p) { return p.array({}); })},
      {"own signing information with a key that is not a string", selfInfo([=](FakePlatform& p) {
         // All three entries the checks need are present and correct. The numeric key alone must
         // make the dictionary unacceptable.
         return p.dictionaryWithKeys(
             {{p.string("identifier"), p.string(std::string(kHelperIdentifier))},
              {p.string("flags"), p.number(0x10000)},
              {p.string("certificates"), certificates(p)},
              {p.number(7), p.string("seven")}});
       })},
      {"own identifier differs", selfInfo([=](FakePlatform& p) {
         return p.signingInformation(p.string("com.tessary.app.keyward.v2"), p.number(0x10000),
                                     nullptr, certificates(p));
       })},
      {"own identifier not a string", selfInfo([=](FakePlatform& p) {
         return p.signingInformation(p.number(1), p.number(0x10000), nullptr, certificates(p));
       })},
      {"own runtime not hardened", selfInfo([=](FakePlatform& p) {
         // 0x2 lacks the bit 0x10000 that marks the hardened runtime, while the identifier and
         // certificates are right.
         return p.signingInformation(p.string(std::string(kHelperIdentifier)), p.number(0x2),
                                     nullptr, certificates(p));
       })},
      {"own signature debuggable", selfInfo([=](FakePlatform& p) {
         // The runtime flag is set here, so the refusal has to come from the entitlement:
         // hardening needs both the flag and the absence of such entitlements.
         return p.signingInformation(
             p.string(std::string(kHelperIdentifier)), p.number(0x10000),
             p.dictionary({{"com.apple.security.get-task-allow", p.boolean(true)}}),
             certificates(p));
       })},
      {"own certificates missing", selfInfo([](FakePlatform& p) {
         // The identifier and flags pass, but without a leaf there is no digest to put into the
         // parent's requirement.
         return p.signingInformation(p.string(std::string(kHelperIdentifier)), p.number(0x10000),
                                     nullptr, nullptr);
       })},
      {"own certificate data not obtained", fail(Call::copySelfCertificateData)},
      {"requirement does not compile", fail(Call::createRequirement, -67052)},
      {"requirement with a failing status", fail(Call::createRequirement, -67052, true)},
      {"helper already orphaned", [](FakePlatform& p) { p.parentPIDs = {1}; }},
      {"no parent", [](FakePlatform& p) { p.parentPIDs = {0}; }},
      {"parent code not obtained", fail(Call::copyGuest, -67065)},
      {"parent fails the requirement", fail(Call::checkParent, -67050)},
      {"parent static code not obtained", fail(Call::copyParentStaticCode)},
      {"parent signing information not obtained", fail(Call::copyParentInformation)},
      {"parent identifier differs", parentInfo([=](FakePlatform& p) {
         // Starts with the "com.tessary.app" that the requirement names, so a comparison by prefix
         // would wrongly accept it.
         return p.signingInformation(p.string("com.tessary.app.beta"), p.number(0x10000), nullptr,
                                     certificates(p));
       })},
      {"parent signed with another leaf", parentInfo([](FakePlatform& p) {
         // No call is told to fail, so the refusal has to come from the signing information, where
         // the leaf's bytes differ from those of the helper's own leaf.
         return p.signingInformation(p.string(std::string(kHostIdentifier)), p.number(0x10000),
                                     nullptr, p.array({p.certificate(bytesOf("other leaf"))}));
       })},
      {"parent certificate data not obtained", fail(Call::copyParentCertificateData)},
      {"parent not hardened", parentInfo([=](FakePlatform& p) {
         return p.signingInformation(p.string(std::string(kHostIdentifier)), p.number(0), nullptr,
                                     certificates(p));
       })},
      {"parent debuggable", parentInfo([=](FakePlatform& p) {
         return p.signingInformation(
             p.string(std::string(kHostIdentifier)), p.number(0x10000),
             p.dictionary({{"com.apple.security.get-task-allow", p.boolean(true)}}),
             certificates(p));
       })},
      {"parent replaced during the checks", [](FakePlatform& p) { p.parentPIDs = {4242, 1}; }},
  };
}

// Every refusal leaves authorizeParent at a different point, so running the whole table also
// checks that each early exit releases what was obtained up to there.
TEST(AuthorizeParent, EachFailedCheckRefusesAndReleasesEverything) {
  for (const RefusalCase& refusal : refusalCases()) {
    SCOPED_TRACE(refusal.name);
    FakePlatform platform;
    refusal.arrange(platform);

    auto result = authorizeParent(platform);
    // Must be an ASSERT, since error() may not be called on a result that holds a value. It ends
    // the whole test, so the cases after a failing one are not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), HelperFailure::unauthorizedParent());
    EXPECT_EQ(platform.outstanding(), 0);
    EXPECT_EQ(platform.badReleases(), 0);
  }
}

TEST(AuthorizeParent, EachFailedCheckAnswers77WithoutReadingInput) {
  // A request that is itself malformed, on an input the host never closes:
  // reading it would hang the run into the watchdog.
  const std::string garbage = "{not json";
  for (const RefusalCase& refusal : refusalCases()) {
    SCOPED_TRACE(refusal.name);
    FakePlatform platform;
    refusal.arrange(platform);

    // The parent has to be judged before the request is touched, so the answer must be the refusal
    // and not a complaint about the malformed request.
    HelperRun run = runHelper(platform, garbage, {.closeInput = false});
    EXPECT_EQ(run.output, kUnauthorizedLine);
    EXPECT_EQ(run.exitStatus, 77);
    // All 9 bytes must still be waiting, which shows that not even part of the request was
    // consumed.
    EXPECT_EQ(run.unreadInput, garbage.size());
  }
}

// The expected rule is that bit 0x10000 is set in the flags and no disqualifying entitlement is
// true. Flags and entitlements are given as functions because their objects must be made by the
// platform that each case creates.
TEST(IsHardened, FlagsAndEntitlements) {
  struct Case {
    std::string name;
    std::function<Ref(FakePlatform&)> flags;
    std::function<Ref(FakePlatform&)> entitlements;
    bool hardened;
  };
  // A null Ref stands for an entry that is missing from the signing information.
  auto none = [](FakePlatform&) -> Ref { return nullptr; };
  auto flags = [](std::int64_t value) { return [=](FakePlatform& p) { return p.number(value); }; };
  // Makes a dictionary with a single entitlement. The lambda keeps only a view of the name, so its
  // characters must outlive the cases, as literals and the constant list do.
  auto set = [](std::string_view name, std::function<Ref(FakePlatform&)> value) {
    return [name, value = std::move(value)](FakePlatform& p) {
      return p.dictionary({{std::string(name), value(p)}});
    };
  };
  auto yes = [](FakePlatform& p) { return p.boolean(true); };
  // Flags are tested by bit, not by equality: 0x12345 is 0x10000 + 0x2345, and the low 32 bits of
  // 0x700010000 are 0x10000. The floating-point 65536.0 is that same value. For an entitlement, 1
  // and 1.0 count as true just as the boolean does, while 0 and 2 do not.
  std::vector<Case> cases = {
      {"runtime flag alone", flags(0x10000), none, true},
      {"runtime flag among others", flags(0x12345), none, true},
      {"runtime flag in the low 32 bits of a wider number", flags(0x700010000), none, true},
      {"flag clear", flags(0x2), none, false},
      {"flags missing", none, none, false},
      {"flags not a number", [](FakePlatform& p) { return p.string("65536"); }, none, false},
      {"flags as a floating-point number", [](FakePlatform& p) { return p.real(65536.0); }, none,
       true},
      {"entitlements not a dictionary", flags(0x10000),
       [=](FakePlatform& p) { return p.array({yes(p)}); }, true},
      {"entitlements keyed by something other than strings", flags(0x10000),
       [=](FakePlatform& p) {
         return p.dictionaryWithKeys(
             {{p.number(1), yes(p)}, {p.string("com.apple.security.get-task-allow"), yes(p)}});
       },
       true},
      {"disqualifying entitlement false", flags(0x10000),
       set(kDisqualifyingEntitlements[0], [](FakePlatform& p) { return p.boolean(false); }), true},
      {"disqualifying entitlement 1", flags(0x10000),
       set(kDisqualifyingEntitlements[0], [](FakePlatform& p) { return p.number(1); }), false},
      {"disqualifying entitlement 1.0", flags(0x10000),
       set(kDisqualifyingEntitlements[5], [](FakePlatform& p) { return p.real(1.0); }), false},
      {"disqualifying entitlement 0", flags(0x10000),
       set(kDisqualifyingEntitlements[0], [](FakePlatform& p) { return p.number(0); }), true},
      {"disqualifying entitlement 2", flags(0x10000),
       set(kDisqualifyingEntitlements[0], [](FakePlatform& p) { return p.number(2); }), true},
      {"disqualifying entitlement as a string", flags(0x10000),
       set(kDisqualifyingEntitlements[0], [](FakePlatform& p) { return p.string("true"); }), true},
      {"other entitlement true", flags(0x10000), set("com.apple.security.network.client", yes),
       true},
  };
  // Walks the list itself, so a name added to kDisqualifyingEntitlements is covered without a new
  // case here.
  for (std::string_view name : kDisqualifyingEntitlements) {
    cases.push_back(
        {"disqualified by " + std::string(name), flags(0x10000), set(name, yes), false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    // Identifier and certificates are left out: the hardening check must not depend on them.
    Ref information =
        platform.signingInformation(nullptr, c.flags(platform), c.entitlements(platform), nullptr);
    EXPECT_EQ(isHardened(platform, information), c.hardened);
  }
}

// A case without an expected leaf must be refused. In the others the leaf is compared by its
// bytes, which shows that the first element was taken.
TEST(LeafCertificate, FirstCertificateOfAnArrayOfCertificates) {
  struct Case {
    std::string name;
    std::function<Ref(FakePlatform&)> certificates;
    std::optional<std::string> leaf;
  };
  std::vector<Case> cases = {
      {"leaf then intermediate",
       [](FakePlatform& p) {
         return p.array({p.certificate(bytesOf("leaf")), p.certificate(bytesOf("ca"))});
       },
       "leaf"},
      {"missing", [](FakePlatform&) -> Ref { return nullptr; }, std::nullopt},
      {"empty", [](FakePlatform& p) { return p.array({}); }, std::nullopt},
      {"not an array", [](FakePlatform& p) { return p.certificate(bytesOf("leaf")); },
       std::nullopt},
      {"element not a certificate",
       [](FakePlatform& p) {
         // The first element would do as a leaf, but one element of another type must spoil the
         // whole array.
         return p.array({p.certificate(bytesOf("leaf")), p.data(bytesOf("ca"))});
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    Ref information =
        platform.signingInformation(nullptr, nullptr, nullptr, c.certificates(platform));
    {
      // leaf owns a reference to the certificate data, so it lives in an inner scope and is gone
      // before outstanding() is checked below.
      auto leaf = leafCertificate(platform, information);
      // Stops on a mismatch, as the branches below would otherwise read an expected leaf or an
      // error that is not there.
      ASSERT_EQ(leaf.has_value(), c.leaf.has_value());
      if (leaf) {
        auto bytes = platform.dataBytes(leaf->get());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), *c.leaf);
      } else {
        EXPECT_EQ(leaf.error(), HelperFailure::unauthorizedParent());
      }
    }
    EXPECT_EQ(platform.outstanding(), 0);
  }
}

TEST(LeafCertificate, DataThatCannotBeObtainedRefuses) {
  FakePlatform platform;
  // Status 0 but no object: a success status alone must not be taken as proof that there is data
  // to read.
  platform.next[Call::copySelfCertificateData] = {0, false};
  EXPECT_FALSE(leafCertificate(platform, platform.selfInformation).has_value());
}

}  // namespace
}  // namespace keyward::testing

#include "nimbrel/capacity.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

constexpr rlim_t kInfinite = RLIM_INFINITY;
constexpr rlim_t kOpenMax = 10240;  // macOS's OPEN_MAX

// A GUI application's child on macOS starts at 256 with an infinite hard
// limit; elsewhere hard limits are finite, and either may already be higher.
TEST(DescriptorLimit, AsksForAsMuchAsTheHardLimitAndTheSystemAllow) {
  struct Case {
    const char* name;
    rlimit current;
    rlim_t systemMost;
    std::optional<rlim_t> asked;
  };
  const Case cases[] = {
      {"macOS: infinite hard limit", {256, kInfinite}, kOpenMax, kMostDescriptors},
      {"a finite hard limit", {256, 4096}, kInfinite, 4096},
      {"a system that takes less", {256, kInfinite}, 1024, 1024},
      {"already at the hard limit", {256, 256}, kInfinite, std::nullopt},
      {"already above what the engine uses", {65536, 1 << 20}, kInfinite, std::nullopt},
      {"an infinite soft limit", {kInfinite, kInfinite}, kInfinite, std::nullopt},
  };
  for (const auto& [name, current, systemMost, asked] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(softLimitToAsk(current, systemMost), asked);
  }
}

// Part connections take places only while players keep some; bytes are
// taken whole or not at all.
TEST(Admission, LeavesTheAskedRoomForOthers) {
  Admission places(4);
  auto player = places.tryEnter();
  auto part = places.tryEnter(2);
  ASSERT_TRUE(player && part);
  EXPECT_FALSE(places.tryEnter(2));  // would leave one
  auto second = places.tryEnter();
  auto third = places.tryEnter();
  EXPECT_TRUE(second && third);
  EXPECT_FALSE(places.tryEnter());

  Budget bytes(100);
  EXPECT_TRUE(bytes.tryTake(60));
  EXPECT_FALSE(bytes.tryTake(41));
  bytes.giveBack(20);
  EXPECT_TRUE(bytes.tryTake(60));
  EXPECT_EQ(bytes.available(), 0u);
}

}  // namespace
}  // namespace nimbrel

// Random numbers below a limit: in range, every value reachable, no repeats of a seed.
#include "platform/Random.h"

#include <gtest/gtest.h>

#include <set>

TEST(Random, BelowStaysInRangeAndReachesEveryValue) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t v = Random::Below(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(Random::Below(1), 0u);
  EXPECT_THROW(Random::Below(0), std::invalid_argument);
}

TEST(Random, DrawsInQuickSuccessionDiffer) {
  // A generator seeded from the clock gives the same numbers within one tick.
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Random::Below(9999999));
  EXPECT_GT(seen.size(), 95u);
}

// Fixed-point money.
#include "platform/Currency.h"

#include <gtest/gtest.h>

#include <limits>

TEST(Currency, FromDoubleRoundsToNearestTiesToEven) {
  struct Case { double in; std::int64_t raw; };
  // Raw values count ten-thousandths: 0.00025 gives a tie at 2.5 and goes to 2, while 0.00035
  // gives 3.5 and goes to 4.
  const Case cases[] = {
      // products that land exactly on .5 go to the even neighbour
      {12.34, 123400}, {0.00005, 0}, {0.00025, 2}, {0.00035, 4}, {0.12345, 1234},
      {10.00005, 100000}, {10.00015, 100002}, {-0.00025, -2},
      {-12.3456, -123456}, {21474836.47, 214748364700},
  };
  for (const auto& c : cases) EXPECT_EQ(Currency::FromDouble(c.in).Raw(), c.raw) << c.in;
}

TEST(Currency, FromDoubleSaturatesOutOfRange) {
  EXPECT_EQ(Currency::FromDouble(1e300).Raw(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Currency::FromDouble(-1e300).Raw(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Currency::FromDouble(std::numeric_limits<double>::infinity()).Raw(), std::numeric_limits<std::int64_t>::max());
  // NaN gives 0, not either limit.
  EXPECT_EQ(Currency::FromDouble(std::numeric_limits<double>::quiet_NaN()).Raw(), 0);
}

TEST(Currency, RoundTo2TiesToEven) {
  struct Case { std::int64_t raw, rounded; };
  const Case cases[] = {
      {123450, 123400}, {123550, 123600}, {123451, 123500}, {123449, 123400},
      {-123450, -123400}, {-123550, -123600}, {-123451, -123500}, {50, 0}, {150, 200},
  };
  // RoundTo2 clears the last two raw digits: 123450 is a tie and stays at 123400, 123550 goes to
  // 123600, and 123451, past the half, goes up.
  for (const auto& c : cases) EXPECT_EQ(Currency::FromRaw(c.raw).RoundTo2().Raw(), c.rounded) << c.raw;
  // ToCents rounds too, so 12.3456 becomes 1235 cents.
  EXPECT_EQ(Currency::FromRaw(123456).ToCents(), 1235);
  EXPECT_DOUBLE_EQ(RoundTo2(0.125), 0.12);
  EXPECT_DOUBLE_EQ(RoundTo2(0.375), 0.38);
}

TEST(Currency, Arithmetic) {
  // 1050 cents is raw 105000 and 0.5 is raw 5000, so the sum is 110000 and the difference is
  // 100000.
  const Currency a = Currency::FromCents(1050), b = Currency::FromDouble(0.5);
  EXPECT_EQ((a + b).Raw(), 110000);
  EXPECT_EQ((a - b).Raw(), 100000);
  EXPECT_LT(b, a);
  EXPECT_DOUBLE_EQ(a.ToDouble(), 10.5);
}

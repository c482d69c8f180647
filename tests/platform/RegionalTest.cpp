// Regional number formats.
#include "platform/Regional.h"

#include <gtest/gtest.h>

// The comma is the decimal separator and the dot is rejected, so grouped text like "1.234,56"
// fails. An exponent is allowed ("1,5E2" is 150), and surrounding spaces are ignored. On failure,
// v keeps -999, so the output is left unchanged.
TEST(Regional, TryStrToFloatUsesTheCommaAndRejectsGrouping) {
  struct Case { const char* text; bool ok; double value; };
  const Case cases[] = {
      {"12,5", true, 12.5}, {" -3,25 ", true, -3.25}, {"7", true, 7}, {",5", true, 0.5},
      {"1,5E2", true, 150}, {"12.5", false, 0}, {"1.234,56", false, 0}, {"", false, 0},
      {"abc", false, 0}, {"1,2,3", false, 0}, {"1e", false, 0}, {"-", false, 0},
  };
  for (const auto& c : cases) {
    double v = -999;
    EXPECT_EQ(Regional::TryStrToFloat(c.text, v), c.ok) << c.text;
    if (c.ok) EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    else EXPECT_EQ(v, -999) << c.text;
  }
}

// 1.005 as a double is slightly below 1.005, yet it gives "1,01", so halves are judged on the
// value's decimal digits. A result that rounds to zero, such as -0.001, loses its minus sign. No
// grouping separator is added.
TEST(Regional, FormatFixedRoundsHalfAwayFromZeroOnDecimalDigits) {
  struct Case { double v; int d; const char* out; };
  const Case cases[] = {
      {12.5, 2, "12,50"}, {0.125, 2, "0,13"}, {1.005, 2, "1,01"}, {-0.125, 2, "-0,13"},
      {9.995, 2, "10,00"}, {0, 2, "0,00"}, {-0.001, 2, "0,00"}, {1234567.891, 2, "1234567,89"},
      {2.5, 0, "3"}, {0.05, 1, "0,1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Regional::FormatFixed(c.v, c.d), c.out) << c.v;
}

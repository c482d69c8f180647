// Fixed-point money with four decimals: a signed 64-bit count of ten-thousandths.
#pragma once

#include <compare>
#include <cstdint>

class Currency {
 public:
  constexpr Currency() = default;

  // value x 10 000, rounded to nearest, ties to even; saturates out of range, NaN gives 0.
  static Currency FromDouble(double value);
  static constexpr Currency FromRaw(std::int64_t tenThousandths) { return Currency(tenThousandths); }
  static constexpr Currency FromCents(std::int64_t cents) { return Currency(cents * 100); }

  constexpr std::int64_t Raw() const { return fValue; }
  double ToDouble() const { return static_cast<double>(fValue) / 10000.0; }
  // Whole cents, after rounding to two decimals.
  std::int64_t ToCents() const { return RoundTo2().fValue / 100; }

  // Rounded to two decimals, ties to even.
  Currency RoundTo2() const;

  constexpr Currency operator+(Currency o) const { return Currency(fValue + o.fValue); }
  constexpr Currency operator-(Currency o) const { return Currency(fValue - o.fValue); }
  constexpr Currency operator-() const { return Currency(-fValue); }
  constexpr Currency& operator+=(Currency o) { fValue += o.fValue; return *this; }
  constexpr Currency& operator-=(Currency o) { fValue -= o.fValue; return *this; }
  constexpr auto operator<=>(const Currency&) const = default;

 private:
  constexpr explicit Currency(std::int64_t v) : fValue(v) {}
  std::int64_t fValue = 0;
};

// A float rounded to two decimals, ties to even (amounts of the TEF layer).
double RoundTo2(double value);

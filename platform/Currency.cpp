// Currency conversions and rounding.
#include "Currency.h"

#include <cmath>
#include <limits>

Currency Currency::FromDouble(double value) {
  // nearbyint follows the default rounding mode: to nearest, ties to even.
  const double scaled = std::nearbyint(value * 10000.0);
  // Out of range (or NaN) would be undefined in the cast: saturate instead.
  if (std::isnan(scaled)) return Currency(0);
  if (scaled >= 9223372036854775807.0) return Currency(std::numeric_limits<std::int64_t>::max());
  if (scaled <= -9223372036854775808.0) return Currency(std::numeric_limits<std::int64_t>::min());
  return Currency(static_cast<std::int64_t>(scaled));
}

Currency Currency::RoundTo2() const {
  std::int64_t q = fValue / 100;
  const std::int64_t r = fValue % 100;  // same sign as fValue
  const std::int64_t ar = r < 0 ? -r : r;
  if (ar > 50 || (ar == 50 && (q % 2 != 0))) q += (fValue < 0 ? -1 : 1);
  return Currency(q * 100);
}

double RoundTo2(double value) { return std::nearbyint(value * 100.0) / 100.0; }

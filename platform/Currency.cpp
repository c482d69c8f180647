// Currency conversions and rounding.
#include "Currency.h"

#include <cmath>

Currency Currency::FromDouble(double value) {
  // nearbyint follows the default rounding mode: to nearest, ties to even.
  return Currency(static_cast<std::int64_t>(std::nearbyint(value * 10000.0)));
}

Currency Currency::RoundTo2() const {
  std::int64_t q = fValue / 100;
  const std::int64_t r = fValue % 100;  // same sign as fValue
  const std::int64_t ar = r < 0 ? -r : r;
  if (ar > 50 || (ar == 50 && (q % 2 != 0))) q += (fValue < 0 ? -1 : 1);
  return Currency(q * 100);
}

double RoundTo2(double value) { return std::nearbyint(value * 100.0) / 100.0; }

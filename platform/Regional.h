// The regional settings the system was built for (Brazilian Windows): separators, month and
// day names, and number formatting/parsing with them. Every "system number format" means these.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace Regional {

inline constexpr char DecimalSeparator = ',';
inline constexpr char ThousandSeparator = '.';
inline constexpr char DateSeparator = '/';
inline constexpr char TimeSeparator = ':';

// UTF-8, lower case as the system writes them ("março").
extern const std::array<std::string_view, 12> LongMonthNames;
extern const std::array<std::string_view, 12> ShortMonthNames;
// Sunday first.
extern const std::array<std::string_view, 7> LongDayNames;
extern const std::array<std::string_view, 7> ShortDayNames;

// Parses a float written with the system format: optional blanks, sign, digits, the decimal
// separator ",", digits, an optional exponent. No thousands separators. False when it does not parse.
bool TryStrToFloat(std::string_view text, double& value);

// Fixed notation with the given number of decimals and the system decimal separator, rounded
// half away from zero on the value's shortest decimal form ("0.00" of 12.5 gives "12,50").
std::string FormatFixed(double value, int decimals);

}  // namespace Regional

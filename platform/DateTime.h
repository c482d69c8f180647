// TDateTime: days since 30 December 1899 as a double, the time of day as the fraction.
// Calendar conversions in local time, local-to-UTC conversion, and date formatting with
// the regional settings.
#pragma once

#include <string>
#include <string_view>

#include "Clock.h"

using TDateTime = double;

struct DateTimeFields {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& out);
bool TryEncodeDateTime(const DateTimeFields& f, TDateTime& out);
// Raise std::invalid_argument for an invalid calendar value.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond = 0);
TDateTime EncodeDateTime(const DateTimeFields& f);

// Calendar fields of a value (milliseconds rounded to nearest).
DateTimeFields DecodeDateTime(TDateTime value);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);

// Local time of an instant, and the instant of a local time.
TDateTime ToLocalDateTime(Clock::TimePoint instant);
// Local "now" from the system clock (Clock::Now()).
TDateTime Now();
TDateTime Today();

// Converts a local date-time to UTC with the time-zone rules in force at that moment.
TDateTime LocalToUtc(TDateTime local);

// Formats like the system's FormatDateTime: d dd ddd dddd m mm mmm mmmm y yy yyyy h hh n nn
// s ss z zzz, "/" and ":" for the regional separators, text in '...' or "..." copied.
// An "m" right after an "h" means minutes. Result in UTF-8.
std::string FormatDateTime(std::string_view format, TDateTime value);

// The local time zone of the machine: calendar fields of an instant, and the instant of a
// local calendar time.
#pragma once

#include <ctime>

namespace LocalTime {

// Local calendar fields (tm_year from 1900, tm_mon from 0) of seconds since 1970-01-01 UTC.
bool FromUtcSeconds(long long seconds, std::tm& local);

// Seconds since 1970-01-01 UTC of a local calendar time (tm_isdst -1: the zone's rules decide);
// false when it cannot be converted.
bool ToUtcSeconds(const std::tm& local, long long& seconds);

}  // namespace LocalTime

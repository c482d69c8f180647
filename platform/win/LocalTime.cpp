// The machine's time zone, with the rules it had in each year (dynamic time zone information).
#include "platform/LocalTime.h"

#include <windows.h>

namespace LocalTime {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr long long kEpochDifference = 116444736000000000LL;

// The zone's rules in force in a given year (a country may have dropped daylight saving time).
bool Zone(WORD year, TIME_ZONE_INFORMATION& zone) {
  DYNAMIC_TIME_ZONE_INFORMATION dynamic;
  if (GetDynamicTimeZoneInformation(&dynamic) != TIME_ZONE_ID_INVALID &&
      GetTimeZoneInformationForYear(year, &dynamic, &zone))
    return true;
  return GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
}

}  // namespace

bool FromUtcSeconds(long long seconds, std::tm& local) {
  const long long ticks = seconds * 10000000LL + kEpochDifference;
  if (ticks < 0) return false;
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc, loc;
  TIME_ZONE_INFORMATION zone;
  if (!FileTimeToSystemTime(&ft, &utc) || !Zone(utc.wYear, zone) || !SystemTimeToTzSpecificLocalTime(&zone, &utc, &loc))
    return false;
  local = std::tm{};
  local.tm_year = loc.wYear - 1900;
  local.tm_mon = loc.wMonth - 1;
  local.tm_mday = loc.wDay;
  local.tm_hour = loc.wHour;
  local.tm_min = loc.wMinute;
  local.tm_sec = loc.wSecond;
  local.tm_wday = loc.wDayOfWeek;
  local.tm_isdst = -1;
  return true;
}

bool ToUtcSeconds(const std::tm& local, long long& seconds) {
  SYSTEMTIME loc{}, utc;
  loc.wYear = static_cast<WORD>(local.tm_year + 1900);
  loc.wMonth = static_cast<WORD>(local.tm_mon + 1);
  loc.wDay = static_cast<WORD>(local.tm_mday);
  loc.wHour = static_cast<WORD>(local.tm_hour);
  loc.wMinute = static_cast<WORD>(local.tm_min);
  loc.wSecond = static_cast<WORD>(local.tm_sec);
  TIME_ZONE_INFORMATION zone;
  FILETIME ft;
  if (!Zone(loc.wYear, zone) || !TzSpecificLocalTimeToSystemTime(&zone, &loc, &utc) || !SystemTimeToFileTime(&utc, &ft))
    return false;
  const long long ticks = (static_cast<long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  seconds = (ticks - kEpochDifference) / 10000000LL;
  return true;
}

}  // namespace LocalTime
